#pragma once
// The current user's registry, kept in one file per user:
// $XDG_CONFIG_HOME/Densora/registry.reg (XDG_CONFIG_HOME defaults to
// ~/.config), in the registry export format (see RegistryFormat.h).
//
// Every change is written at once: under an exclusive lock on
// registry.reg.lock the file is read afresh, only the change is applied to
// what is there, and the result replaces the file atomically (temporary file
// in the same folder, fsync, rename, fsync of the folder). Several running
// instances therefore never lose each other's keys. A file that does not parse
// is renamed to registry.reg.broken-<time> with a message on stderr, and the
// program goes on with an empty hive. Temporary files that a crash left
// behind are removed by the next writer; the file they were meant to replace
// is still whole. The lock file is never reached through a symbolic link:
// when anything but the user's own regular file stands at its name, every
// write fails with the reason on stderr and nothing is created elsewhere.
//
// TRegistry and TRegIniFile follow the class library's registry wrapper: the
// same calls, results and error texts.
//
// One header for all of it: the hive file (RegistryHiveFile.h), the wrapper
// TRegistry (RegistryWrapper.h) and its ini-style view TRegIniFile
// (RegistryIniFile.h).
#include "voxutils/settings/RegistryHiveFile.h"
#include "voxutils/settings/RegistryIniFile.h"
#include "voxutils/settings/RegistryWrapper.h"
