#pragma once

#include <QByteArray>
#include <QString>

// The value cipher of the settings-backed stores. Its text form is byte-compatible with the
// values o2 has written: a version byte, a flags byte and the chained payload (a random byte,
// a CRC-16 and the optionally zlib-compressed UTF-8 text), in base64.
//
// It obfuscates; it does not protect. The key derived from a pass phrase is 0 for practically
// every phrase, and the chaining has no secret then.
class O0SimpleCrypt {
public:
    O0SimpleCrypt();
    explicit O0SimpleCrypt(quint64 key);

    void setKey(quint64 key);
    bool hasKey() const { return keySet; }

    QString encryptToString(const QString& plaintext) const;
    // An empty, damaged or differently keyed text gives an empty string.
    QString decryptToString(const QString& cyphertext) const;

    // The key rule of the stores: the SHA-1 digest of the Latin-1 pass phrase read as the text
    // of a decimal number, whatever that conversion gives.
    static quint64 keyFromPassPhrase(const QString& passPhrase);

private:
    QByteArray encrypt(const QByteArray& plain) const;
    QByteArray decrypt(const QByteArray& raw) const;

    quint64 key = 0;
    bool keySet = false;
    char keyBytes[8] = {};
};
