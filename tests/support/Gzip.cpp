/*
 * Compresses the input and then the blanks through one zlib stream into a single output array, and
 * closes the stream with an empty last input.
 */
#include "support/Gzip.h"

#include <zlib.h>

namespace KaltorTest {

namespace {
// zlib writes a gzip header and trailer around the deflate stream for window bits above 15.
constexpr int GZIP_WINDOW_BITS = 15 + 16;
constexpr int MEMORY_LEVEL = 8;
constexpr qint64 BLANK_PIECE_BYTES = 1024 * 1024;
constexpr int OUTPUT_PIECE_BYTES = 64 * 1024;

void deflateInto(z_stream& stream, const QByteArray& input, int flush, QByteArray& output) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.constData()));
    stream.avail_in = uInt(input.size());
    char piece[OUTPUT_PIECE_BYTES];
    // A completely filled piece means zlib may hold more output, so it is called again until it
    // leaves room.
    do {
        stream.next_out = reinterpret_cast<Bytef*>(piece);
        stream.avail_out = sizeof piece;
        deflate(&stream, flush);
        output.append(piece, int(sizeof piece - stream.avail_out));
    } while (stream.avail_out == 0);
}
}  // namespace

QByteArray gzipped(const QByteArray& bytes, qint64 blanks) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, GZIP_WINDOW_BITS, MEMORY_LEVEL,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    QByteArray output;
    deflateInto(stream, bytes, Z_NO_FLUSH, output);
    // With no blanks the piece is empty and the loop below does not run.
    const QByteArray piece(int(qMin(blanks, BLANK_PIECE_BYTES)), ' ');
    // For 2,500,000 blanks this feeds two pieces of 1,048,576 and one of 402,848; left then ends
    // below zero.
    for (qint64 left = blanks; left > 0; left -= piece.size())
        deflateInto(stream, left >= piece.size() ? piece : piece.left(int(left)), Z_NO_FLUSH,
                    output);
    deflateInto(stream, QByteArray(), Z_FINISH, output);
    deflateEnd(&stream);
    return output;
}

}  // namespace KaltorTest
