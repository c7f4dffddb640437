// What a plugin's shared object exports for the daemon to load it. A plugin is built with the
// daemon's compiler, Qt and libkelvora, as a module linked to libkelvora, so that every shared
// instance (the log, the plugin manager, ...) is the host's.
//
// The shared object exports, with C linkage:
//   int kvPluginAbiVersion();                                 kPluginAbiVersion of its build
//   PluginModule* kvPluginCreate(const char* principalClass);  a new instance of the class its
//                                                              bundle's "NSPrincipalClass" names,
//                                                              or null for a class it lacks
// The host owns the instance and destroys it with delete before it releases the code.
//
// A plugin's code is unmapped when the plugin is unloaded, so nothing the host keeps may point
// into it: a text made from a literal (QStringLiteral, u""_s) does, until it is copied. The
// plugin manager copies the texts it keeps or hands on from a module (command names, names), and
// the PluginModule forwarding operations copy what they pass on; a plugin copies any other text
// it hands over for keeping (a context's fields, ...) with PluginModule::hostCopy.
#pragma once

#include "plugins/PluginModule.h"

// Changes whenever PluginModule or the interfaces it hands out change in a way that code built
// against the earlier form would misread.
inline constexpr int kPluginAbiVersion = 1;

extern "C" {
using KVPluginAbiVersionFunction = int (*)();
using KVPluginCreateFunction = PluginModule* (*)(const char* principalClass);
}

inline constexpr const char* kPluginAbiVersionSymbol = "kvPluginAbiVersion";
inline constexpr const char* kPluginCreateSymbol = "kvPluginCreate";
