// One web-browser extension, as the caller's own inventory code finds it: the collection reads
// these five texts and nothing else.
#pragma once

#include <QString>

class BrowserExtensionItem {
public:
    virtual ~BrowserExtensionItem() = default;

    // The extension's name, as getExtensionName gives it.
    virtual QString name() const = 0;
    // The extension's name as the reports write it.
    virtual QString getName() const = 0;
    // The extension's file or folder; the reports show its modification date.
    virtual QString filePath() const = 0;
    virtual QString userName() const = 0;
    // The browser profile; "" for an extension outside any profile.
    virtual QString profileName() const = 0;
};
