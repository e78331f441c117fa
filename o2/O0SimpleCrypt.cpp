/*
 * Turns text into a base64 cipher text and back. Encrypting compresses the bytes when that helps,
 * puts a random byte and a checksum in front, chains the result with the key and adds a readable
 * version and flags; decrypting takes the same steps backwards, guided by the flags. Both
 * directions give an empty result until a key is set.
 */
#include "o2/O0SimpleCrypt.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <glog/logging.h>

namespace {
// Format of the raw (pre-base64) text.
constexpr char VERSION = 3;
// These are bits of one byte. Encrypting sets the checksum bit and, when useful, the compression
// bit; the hash bit is only understood when reading.
constexpr char FLAG_COMPRESSED = 0x01;
constexpr char FLAG_CHECKSUM = 0x02;
constexpr char FLAG_HASH = 0x04;
constexpr int HEADER_SIZE = 2;  // version, flags
constexpr int CHECKSUM_SIZE = 2;
constexpr int HASH_SIZE = 20;
constexpr int COMPRESSION_LEVEL = 9;

// Each byte is mixed with a key byte and the cipher byte before it, so the leading random byte
// alters everything after it. With key bytes of 0, the bytes 5, 3 become 5, 6, since 3 ^ 5 is 6.
void chainEncrypt(QByteArray& data, const char* keyBytes) {
    char previous = 0;
    for (int i = 0; i < data.size(); ++i) {
        data[i] = char(data[i] ^ keyBytes[i % 8] ^ previous);
        previous = data[i];
    }
}

void chainDecrypt(QByteArray& data, const char* keyBytes) {
    char previous = 0;
    for (int i = 0; i < data.size(); ++i) {
        // Saved before it is overwritten, because the next byte needs this cipher byte, not the
        // plain one.
        const char cipher = data[i];
        data[i] = char(cipher ^ previous ^ keyBytes[i % 8]);
        previous = cipher;
    }
}

QByteArray bigEndian16(quint16 value) {
    QByteArray bytes(2, '\0');
    bytes[0] = char(value >> 8);
    bytes[1] = char(value & 0xFF);
    return bytes;
}

quint16 readBigEndian16(const QByteArray& bytes) {
    return quint16((quint8(bytes[0]) << 8) | quint8(bytes[1]));
}
}  // namespace

O0SimpleCrypt::O0SimpleCrypt() = default;

O0SimpleCrypt::O0SimpleCrypt(quint64 key) {
    setKey(key);
}

void O0SimpleCrypt::setKey(quint64 newKey) {
    key = newKey;
    keySet = true;
    // Lowest byte first, whatever the machine's byte order: key 0x0102 gives 2, 1 and six zeros.
    for (int i = 0; i < 8; ++i) keyBytes[i] = char((key >> (8 * i)) & 0xFF);
}

quint64 O0SimpleCrypt::keyFromPassPhrase(const QString& passPhrase) {
    const QByteArray digest =
        QCryptographicHash::hash(passPhrase.toLatin1(), QCryptographicHash::Sha1);
    // The digest is raw bytes, so this conversion nearly always fails and gives 0. Values
    // already stored depend on exactly this key.
    return digest.toULongLong(nullptr, 10);
}

QString O0SimpleCrypt::encryptToString(const QString& plaintext) const {
    return QString::fromLatin1(encrypt(plaintext.toUtf8()).toBase64());
}

QString O0SimpleCrypt::decryptToString(const QString& cyphertext) const {
    const QByteArray raw = QByteArray::fromBase64(cyphertext.toLatin1());
    return QString::fromUtf8(decrypt(raw));
}

QByteArray O0SimpleCrypt::encrypt(const QByteArray& plain) const {
    if (!keySet) return QByteArray();

    char flags = FLAG_CHECKSUM;
    QByteArray payload = plain;
    if (!plain.isEmpty()) {
        const QByteArray compressed = qCompress(plain, COMPRESSION_LEVEL);
        // Short text tends to grow when compressed, so the smaller form is kept and the flag
        // records which.
        if (compressed.size() < plain.size()) {
            payload = compressed;
            flags |= FLAG_COMPRESSED;
        }
    }

    QByteArray message;
    message.reserve(1 + CHECKSUM_SIZE + payload.size());
    message.append(char(QRandomGenerator::global()->bounded(256)));
    // The checksum covers the payload as stored, so decrypt can test it before uncompressing.
    message.append(bigEndian16(qChecksum(payload.constData(), uint(payload.size()))));
    message.append(payload);
    chainEncrypt(message, keyBytes);

    QByteArray raw;
    raw.reserve(HEADER_SIZE + message.size());
    raw.append(VERSION);
    raw.append(flags);
    raw.append(message);
    return raw;
}

QByteArray O0SimpleCrypt::decrypt(const QByteArray& raw) const {
    if (!keySet || raw.isEmpty()) return QByteArray();
    if (raw.at(0) != VERSION) {
        LOG(WARNING) << "Invalid version of encrypted value";
        return QByteArray();
    }
    if (raw.size() < HEADER_SIZE + 1) return QByteArray();

    const char flags = raw.at(1);
    QByteArray message = raw.mid(HEADER_SIZE);
    chainDecrypt(message, keyBytes);
    QByteArray payload = message.mid(1);  // drop the random byte

    if (flags & FLAG_CHECKSUM) {
        if (payload.size() < CHECKSUM_SIZE) return QByteArray();
        const quint16 stored = readBigEndian16(payload);
        payload.remove(0, CHECKSUM_SIZE);
        // A wrong key or damage ends here with an empty result, which the caller cannot tell from
        // an encrypted empty text.
        if (qChecksum(payload.constData(), uint(payload.size())) != stored) return QByteArray();
    } else if (flags & FLAG_HASH) {
        if (payload.size() < HASH_SIZE) return QByteArray();
        const QByteArray stored = payload.left(HASH_SIZE);
        payload.remove(0, HASH_SIZE);
        if (QCryptographicHash::hash(payload, QCryptographicHash::Sha1) != stored)
            return QByteArray();
    }

    if (flags & FLAG_COMPRESSED) {
        // qCompress data starts with a four-byte length, so anything shorter cannot be valid.
        if (payload.size() < 4) return QByteArray();
        payload = qUncompress(payload);
    }
    return payload;
}
