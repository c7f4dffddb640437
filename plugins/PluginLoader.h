// Loads a plugin bundle's code into the process and makes an instance of its principal class:
// the bundle's executable is opened as a shared object (every symbol resolved at once), its ABI
// version compared with the host's, and "kvPluginCreate" asked for the class that the Info.plist's
// "NSPrincipalClass" names.
//
// The caller validates the bundle's code signature first: nothing here checks it.
//
// The instance is a std::shared_ptr whose deleter destroys it and then releases the code. Each
// file is opened once however many instances are made from it, and unloaded once no instance made
// from it is left, so a caller that holds an instance for the length of a call keeps the code in
// place for that call.
#pragma once

#include <QString>
#include <memory>

class Bundle;
class PluginModule;

class PluginLoader {
public:
    enum class Status {
        Loaded,
        // No "NSPrincipalClass", no executable, the code does not load, a symbol is missing, or
        // the code was built for another ABI version.
        NoPrincipalClass,
        // The code gave no instance of the class.
        NotInstantiated,
    };

    struct Result {
        Status status = Status::NoPrincipalClass;
        std::shared_ptr<PluginModule> module;
        QString principalClass;
        // Why the code could not be used; "" when it was.
        QString reason;
    };

    // An exception that the principal class's constructor raised reaches the caller as a
    // std::runtime_error with the same description, made while the code was still in place.
    static Result load(const Bundle& bundle);
};
