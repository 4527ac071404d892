#include <string>
#include <vector>

#include "lib/app.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return hub::run(std::move(args));
}
