// Entry point of the shipped server. It reads no environment variable of
// its own; the test hooks live in a test-only binary (tests/hooked_server.cpp).

#include "app/server_main.hpp"

int main(int argc, char** argv) { return orvane::gui::backend::server_main(argc, argv); }
