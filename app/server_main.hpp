#pragma once
// The whole server, as the shipped binary runs it: reads the options
// (command line, then an optional configuration file), serves clients until
// interrupted, and returns the process's exit status. The shipped main()
// only calls it; a test build's server sets its test hooks first.

namespace orvane::gui::backend {

int server_main(int argc, char** argv);

}  // namespace orvane::gui::backend
