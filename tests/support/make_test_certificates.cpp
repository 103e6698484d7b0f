// Makes the tests' certificates (test_certificates.hpp) for a test that is
// not written in C++, such as the viewer's in a browser:
//
//   make_test_certificates FOLDER
//
// prints one "NAME VALUE" line for each of ca, cert and key (the paths of
// the authority's certificate and of a server certificate and its key) and
// for spki (that certificate's key hash, for Chromium's
// --ignore-certificate-errors-spki-list). Exits 1 with openssl's words when
// they cannot be made, 2 on a wrong command line.
#include "support/test_certificates.hpp"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_test_certificates FOLDER\n";
    return 2;
  }
  try {
    using orvane::test::test_certificates;
    const auto made = test_certificates::make(argv[1]);
    std::cout << "ca " << made.ca.string() << "\ncert " << made.cert.string() << "\nkey " << made.key.string()
              << "\nspki " << test_certificates::spki_hash(made.cert) << "\n";
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
