// The one place where the system's folders are named.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>

enum SystemFolderType : int32_t {
    SystemFolderTypeUserTrash = 0x1000,
    SystemFolderTypeLocalLibrary = 0x2000,
    SystemFolderTypeUserLibrary = 0x2001,
    SystemFolderTypeUserDocuments = 0x3000,
    SystemFolderTypeTemporary = 0x8000,
    SystemFolderTypeTrash = 0x8500,
    SystemFolderTypeAgent = 0x9600,
    SystemFolderTypeAgentData = 0x9610,
    SystemFolderTypeAgentPlugIns = 0x9611,
    SystemFolderTypeAgentLogs = 0x9612,
    SystemFolderTypeAgentSettings = 0x9613,
    SystemFolderTypeAgentQuarantine = 0x9614,
    SystemFolderTypeAgentDiagnostics = 0x9615,
    SystemFolderTypeUserAgentLogs = 0x9620,
    SystemFolderTypeAgentTemp = 0x9660,
};

class FolderPaths {
public:
    // The path of a folder-type code; "" for a code it does not know. No path ends with "/".
    static QString getSystemFolderPath(int32_t type);
    // A file name (not a path): milliseconds since 2001-01-01 UTC and the extension.
    static QString getTempFileName();
    static QString getTempFileName(const QString& extension);
    // The users' home folders ("/home" under the root), links left out, in name order.
    static QStringList getUserFolderPaths();
    static QStringList getUserLibraryFolderPaths();
    static bool isInUserFolder(const QString& path);
    static QString getUserFolderFromPath(const QString& path);
    static void debugFolderPaths();

    // Every absolute path of the system lies under one root folder: "/" unless the environment
    // variable KELVORA_ROOT names another, made canonical at first use.
    static QString rootFolder();
    // An absolute system path resolved under the root ("/var/log/x" -> "<root>/var/log/x").
    static QString systemPath(const QString& absolutePath);
    // The calling user's home folder (effective uid, password database), under the root.
    static QString homeFolder();

    // Tests run each case under a root of their own.
    static void setRootFolderForTesting(const QString& root);
};
