// The autostart-entry reader against arbitrary bytes (users write these files; root reads them):
// it must never crash or hang, and hiding an entry must change nothing but its hidden state.
#include <QByteArray>
#include <cstdint>
#include <cstdlib>

#include "inventory/AutostartEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto entry = AutostartEntry::parse(bytes);
    const auto hidden = AutostartEntry::hiddenForm(bytes);
    if (entry.has_value() != hidden.has_value()) std::abort();
    if (!entry) return 0;
    const auto reread = AutostartEntry::parse(*hidden);
    if (!reread || !reread->hidden || reread->name != entry->name || reread->exec != entry->exec) std::abort();
    if (AutostartEntry::hiddenForm(*hidden) != hidden) std::abort();
    if (entry->exec) (void)AutostartEntry::programField(*entry->exec);
    return 0;
}
