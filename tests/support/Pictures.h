#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QImage>

namespace KaltorTest {

// A small picture as a service's image host serves it: a red 4 x 3 PNG.
inline QByteArray pngBytes() {
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

}  // namespace KaltorTest
