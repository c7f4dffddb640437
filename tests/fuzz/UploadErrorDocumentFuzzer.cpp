// The reader of an upload address's error document against arbitrary bytes: it must never crash
// or hang, and a document that brings a DTD is never read, whatever follows it.
#include <QByteArray>
#include <cstdint>
#include <cstdlib>

#include "cloud/UploadErrorDocument.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    (void)UploadErrorDocument::read(body);
    const QByteArray withDTD = "<?xml version=\"1.0\"?><!DOCTYPE Error [<!ENTITY e \"x\">]>" + body;
    if (UploadErrorDocument::read(withDTD)) std::abort();
    return 0;
}
