// ramparo-invoke NAME [ARGS_JSON]
// ramparo-invoke --bytes NAME [BYTES]
// Runs one command as the panel would call it, with the product's fixed paths
// and this process's environment. Success: the result's JSON on standard
// output, exit 0. Failure: the error string on standard error, exit 1.
// Usage errors: exit 2.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>

#include "commands.hpp"

namespace {
int usage() {
  std::cerr << "usage: ramparo-invoke NAME [ARGS_JSON]\n"
               "       ramparo-invoke --bytes NAME [BYTES]\n";
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  int i = 1;
  bool bytes = false;
  if (i < argc && std::string(argv[i]) == "--bytes") {
    bytes = true;
    ++i;
  }
  if (argc - i < 1 || argc - i > 2) return usage();
  ramparo::CommandRequest request;
  request.name = argv[i];
  std::string args = argc - i == 2 ? argv[i + 1] : (bytes ? "" : "{}");
  if (bytes) {
    request.arguments = std::vector<uint8_t>(args.begin(), args.end());
  } else {
    auto parsed = nlohmann::json::parse(args, nullptr, false);
    if (parsed.is_discarded()) {
      std::cerr << "ramparo-invoke: ARGS_JSON is not JSON\n";
      return 2;
    }
    request.arguments = std::move(parsed);
  }
  auto outcome = ramparo::answer_call(ramparo::Context::for_process(), request);
  if (!outcome) {
    std::cerr << outcome.error() << "\n";
    return 1;
  }
  // A long answer into a pipe goes 64 KiB at a time, each a turn of the
  // reader; a larger pipe (where the system allows it) takes it in fewer.
  if (outcome->text.size() > (size_t{1} << 20)) ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
  std::cout << outcome->text << "\n";
  return 0;
}
