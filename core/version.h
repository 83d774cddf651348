/*
 * Holds the program's version text as a compile-time constant.
 */
#pragma once

namespace quorbel {
/* The fuzz handshake's hello writes this same text literally. */
inline constexpr const char *kProgramVersion = "0.14.4";
}
