// A small program that asks the login questions at its terminal, for the
// tests that drive it through a pseudo-terminal. It writes what it got to
// the file named by its first argument.
#include <fstream>
#include <iostream>

#include "quarv-cli/service/targetlogin/targetlogin.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::ofstream out(argv[1]);
  auto secret = lumetra::targetlogin::PromptSecret("user@host's password: ");
  out << "secret=" << (secret.ok() ? *secret : "<error>") << "\n";
  auto accepted = lumetra::targetlogin::PromptFingerprint("Trust it (yes/no/[fingerprint])? ", "SHA256:abc");
  out << "accepted=" << (accepted.ok() ? (*accepted ? "yes" : "no") : "<error>") << "\n";
  out << "done\n";
  return 0;
}
