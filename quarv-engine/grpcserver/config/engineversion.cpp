// The engine's version on its own, so that code that only needs the version
// text does not pull the whole handler record into its program.
#include "quarv-engine/grpcserver/config/engineversion.h"

#include "tessan-version/versions/versions.h"

namespace lumetra::grpcserver {

std::string EngineVersion() { return versions::EffectiveVersionString(); }

}  // namespace lumetra::grpcserver
