"use strict";

(() => {
  const korean = (navigator.language || "").toLowerCase().startsWith("ko");
  const text = korean
    ? {
        started: "Vornix에 연결하고 있어요...",
        rejected: "다시 연결하지 못했어요. Vornix를 종료한 뒤 다시 열어 주세요.",
      }
    : {
        started: "Connecting to Vornix...",
        rejected: "Connection could not restart. Quit and reopen Vornix to retry.",
      };

  if (korean) {
    document.documentElement.lang = "ko";
    document.title = "연결할 수 없어요 | Vornix";
    document.getElementById("heading").textContent = "연결할 수 없어요";
    document.getElementById("connection").textContent =
      "Vornix를 불러오지 못했어요. 연결 상태를 확인한 뒤 다시 시도해요.";
    document.getElementById("scope").textContent =
      "이 화면에서는 오프라인으로 작업할 수 없어요. 메시지 전송이나 결제는 예약되지 않아요.";
  }

  const retry = document.getElementById("retry");
  if (korean) {
    retry.textContent = "다시 연결하기";
  }
  const status = document.getElementById("status");

  retry.addEventListener("click", async () => {
    retry.disabled = true;
    status.textContent = text.started;
    try {
      // A missing bridge throws a TypeError here, which counts as a rejection.
      await window.zelHub.invoke("desktop_retry");
    } catch {
      status.textContent = text.rejected;
      retry.disabled = false;
    }
  });
})();
