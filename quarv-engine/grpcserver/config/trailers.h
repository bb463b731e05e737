#pragma once
// Names of the response trailers the engine daemon sets for its clients.

namespace lumetra::grpcserver {

// The response trailer through which TargetTest and TargetPrepare tell a
// client the bridge address at which its Android device was reached.
inline constexpr const char* kResolvedADBAddressTrailer = "quvex-resolved-adb-address-bin";

}  // namespace lumetra::grpcserver
