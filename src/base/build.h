// Values fixed when the program is built.
#pragma once

namespace build {
extern const char* const kVersion;          // "0.0.11"
extern const char* const kCommitHash;       // 40 hex digits of the source revision
extern const char* const kTag;              // "v0.0.11"
extern const char* const kBranch;           // "master"
extern const char* const kCompiler;         // "GNU"
extern const char* const kCompilerVersion;  // "12.2.0"
extern const char* const kArch;             // "amd64"
extern const char* const kOs;               // "linux"
}  // namespace build
