/*
 * Keeps an authenticator's credentials, port and reply page in memory, and its sign-in values in a
 * replaceable key-value store. The stored values pass through storedValue and storeValue, which
 * build each key from a prefix and the current client id, so the client id has to be set before
 * stored values are read or written. The extra tokens are a map and take a base64 text form on the
 * way in and out.
 */
#include "o2/O0BaseAuth.h"

#include <QDataStream>

#include "o2/O0AbstractStore.h"
#include "o2/O0SettingsStore.h"

namespace {
// The key string of the store an authenticator makes for itself when the host lends none.
const QString DEFAULT_STORE_KEY = QStringLiteral("Harbour quill over amber fen");

// Each prefix is part of a stored key, so changing one hides the values saved under the old name.
const char* const KEY_LINKED = "linked";
const char* const KEY_TOKEN = "token";
const char* const KEY_TOKEN_SECRET = "tokensecret";
const char* const KEY_REFRESH_TOKEN = "refreshtoken";
const char* const KEY_EXPIRES = "expires";
const char* const KEY_CODE = "code";
const char* const KEY_EXTRA_TOKENS = "extratokens";
}  // namespace

O0BaseAuth::O0BaseAuth(QObject* parent) : QObject(parent) {
    store_ = createDefaultStore();
}

O0BaseAuth::~O0BaseAuth() = default;

O0AbstractStore* O0BaseAuth::createDefaultStore() {
    return new O0SettingsStore(DEFAULT_STORE_KEY, this);
}

bool O0BaseAuth::linked() {
    return !storedValue(KEY_LINKED).isEmpty();
}

QString O0BaseAuth::token() {
    return storedValue(KEY_TOKEN);
}

QString O0BaseAuth::refreshToken() {
    return storedValue(KEY_REFRESH_TOKEN);
}

QVariantMap O0BaseAuth::extraTokens() {
    return decodeExtraTokens(storedValue(KEY_EXTRA_TOKENS));
}

QString O0BaseAuth::clientId() const {
    return clientId_;
}

void O0BaseAuth::setClientId(const QString& value) {
    clientId_ = value;
    emit clientIdChanged();
}

QString O0BaseAuth::clientSecret() const {
    return clientSecret_;
}

void O0BaseAuth::setClientSecret(const QString& value) {
    clientSecret_ = value;
    emit clientSecretChanged();
}

int O0BaseAuth::localPort() const {
    return localPort_;
}

void O0BaseAuth::setLocalPort(int value) {
    localPort_ = value;
    emit localPortChanged();
}

QByteArray O0BaseAuth::replyContent() const {
    return replyContent_;
}

void O0BaseAuth::setReplyContent(const QByteArray& value) {
    replyContent_ = value;
}

void O0BaseAuth::setStore(O0AbstractStore* store) {
    // Handing over the store already held must not release it while it is in use.
    if (store && store == store_) return;
    O0AbstractStore* previous = store_;
    if (store) {
        store->setParent(this);
        store_ = store;
    } else {
        store_ = createDefaultStore();
    }
    // Deletion waits for the event loop, in case the old store is still in use further up the call
    // stack. None of its values are copied: from here on the new store alone answers.
    if (previous) previous->deleteLater();
}

O0AbstractStore* O0BaseAuth::store() const {
    return store_;
}

void O0BaseAuth::setLinked(bool value) {
    // Read before the write, because linked() looks into the store and would otherwise already see
    // the new state, leaving no change to announce.
    const bool wasLinked = linked();
    storeValue(KEY_LINKED, value ? QStringLiteral("1") : QString());
    if (wasLinked != value) emit linkedChanged();
}

void O0BaseAuth::setToken(const QString& value) {
    storeValue(KEY_TOKEN, value);
}

void O0BaseAuth::setTokenSecret(const QString& value) {
    storeValue(KEY_TOKEN_SECRET, value);
}

void O0BaseAuth::setRefreshToken(const QString& value) {
    storeValue(KEY_REFRESH_TOKEN, value);
}

void O0BaseAuth::setExpires(qint64 value) {
    storeValue(KEY_EXPIRES, QString::number(value));
}

void O0BaseAuth::setCode(const QString& value) {
    storeValue(KEY_CODE, value);
}

void O0BaseAuth::setExtraTokens(const QVariantMap& value) {
    storeValue(KEY_EXTRA_TOKENS, encodeExtraTokens(value));
}

QString O0BaseAuth::storeKey(const char* prefix) const {
    // The prefix "token" and the client id "abc" give "token.abc". Both arguments go in with one
    // call, so a "%1" inside a client id is not replaced again.
    return QStringLiteral("%1.%2").arg(QLatin1String(prefix), clientId_);
}

QString O0BaseAuth::storedValue(const char* prefix) {
    return store_->value(storeKey(prefix));
}

void O0BaseAuth::storeValue(const char* prefix, const QString& value) {
    store_->setValue(storeKey(prefix), value);
}

QString O0BaseAuth::encodeExtraTokens(const QVariantMap& map) {
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    // Even an empty map yields text: its four-byte count of 0 becomes "AAAAAA==".
    stream << map;
    return QString::fromLatin1(bytes.toBase64());
}

QVariantMap O0BaseAuth::decodeExtraTokens(const QString& text) {
    QVariantMap map;
    const QByteArray bytes = QByteArray::fromBase64(text.toLatin1());
    if (bytes.isEmpty()) return map;
    QDataStream stream(bytes);
    stream >> map;
    // Damaged bytes count as no tokens at all, so a caller gets the whole map or an empty one.
    if (stream.status() != QDataStream::Ok) return QVariantMap();
    return map;
}
