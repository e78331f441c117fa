#pragma once

#include <QList>
#include <QPair>
#include <QString>

namespace KaltorTest {

// Tokens a token endpoint might hand out that would end a request header (or a form value) and
// start text of the sender's choosing, each with the name of its row.
inline QList<QPair<const char*, QString>> tokensWithControlCharacters() {
    const QString injected = QStringLiteral("X-Injected: yes");
    return {
        {"CR LF", "abc\r\n" + injected},
        {"LF", "abc\n" + injected},
        {"tab", QStringLiteral("abc\tdef")},
        {"NUL", QStringLiteral("abc") + QChar(0) + injected},
        {"escape", QStringLiteral("abc\x1b[2Jdef")},
        {"DEL", QStringLiteral("abc\x7f")},
        {"next line (U+0085)", QStringLiteral("abc") + QChar(0x85) + injected},
    };
}

}  // namespace KaltorTest
