#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace KaltorTest {

// The bytes followed by this many blanks as one gzip member (RFC 1952), as a server sends a
// body with "Content-Encoding: gzip". The blanks are compressed as they are made, so that a
// body that inflates to gigabytes costs the test only its compressed size.
QByteArray gzipped(const QByteArray& bytes, qint64 blanks = 0);

}  // namespace KaltorTest
