// Prints the effective version; a build without one never gets here.
#include <cstdio>

#include "tessan-version/versions/versions.h"

int main() {
  std::printf("%s\n", lumetra::versions::EffectiveVersionString().c_str());
  return 0;
}
