/*
 * Writes a semantic version as text, such as "1.2.3-beta+45", leaving out empty parts with their
 * sign.
 */
#include <shell/context.hpp>


namespace shell {

std::string SemVer::to_string() const {
  std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) text += "-" + pre_release;
  if (!build.empty()) text += "+" + build;
  return text;
}

}  // namespace shell
