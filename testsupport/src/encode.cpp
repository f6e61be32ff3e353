/*
 * Compresses a body for one of four content codings, pulling the plain bytes piece by piece from a
 * callback and returning the whole encoded stream. The callback fills the piece and returns
 * whether more will follow, so the last piece may carry data along with its false. Each encoder
 * loops over a piece until the library has taken all of it, and ends the stream on the last one.
 */
#include "movra_test/encode.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace movra_test {

namespace {

std::string zlib_encode(bool gzip, const std::function<bool(std::string&)>& next) {
  z_stream z{};
  // 15 is the window size in bits; adding 16 asks zlib for a gzip wrapper instead of its own,
  // which is what the "deflate" coding means in HTTP.
  if (deflateInit2(&z, 1, Z_DEFLATED, gzip ? 15 + 16 : 15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("encode: deflateInit2");
  std::string out, piece;
  char block[65536];
  bool more = true;
  while (more) {
    piece.clear();
    more = next(piece);
    z.next_in = reinterpret_cast<Bytef*>(piece.data());
    z.avail_in = static_cast<uInt>(piece.size());
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(block);
      z.avail_out = sizeof block;
      rc = deflate(&z, more ? Z_NO_FLUSH : Z_FINISH);
      // A block filled to its last byte may hide more output, so the loop goes round again; if
      // nothing was left, that extra call just appends zero bytes. On the last piece it also runs
      // until the trailer is out.
      out.append(block, sizeof block - z.avail_out);
    } while (z.avail_out == 0 || (!more && rc != Z_STREAM_END));
  }
  deflateEnd(&z);
  return out;
}

std::string brotli_encode(const std::function<bool(std::string&)>& next) {
  BrotliEncoderState* s = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  BrotliEncoderSetParameter(s, BROTLI_PARAM_QUALITY, 1);
  std::string out, piece;
  bool more = true;
  while (more) {
    piece.clear();
    more = next(piece);
    const auto* in = reinterpret_cast<const std::uint8_t*>(piece.data());
    std::size_t avail_in = piece.size();
    const auto op = more ? BROTLI_OPERATION_PROCESS : BROTLI_OPERATION_FINISH;
    for (;;) {
      // No output room is offered, so the encoder keeps its output inside and
      // BrotliEncoderTakeOutput fetches it.
      std::size_t avail_out = 0;
      if (!BrotliEncoderCompressStream(s, op, &avail_in, &in, &avail_out, nullptr, nullptr))
        throw std::runtime_error("encode: brotli");
      std::size_t size = 0;
      const std::uint8_t* data = BrotliEncoderTakeOutput(s, &size);
      out.append(reinterpret_cast<const char*>(data), size);
      if (avail_in == 0 && !BrotliEncoderHasMoreOutput(s) && (more || BrotliEncoderIsFinished(s))) {
        break;
      }
    }
  }
  BrotliEncoderDestroyInstance(s);
  return out;
}

std::string zstd_encode(const std::function<bool(std::string&)>& next) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
  std::string out, piece;
  std::string block(ZSTD_CStreamOutSize(), '\0');
  bool more = true;
  while (more) {
    piece.clear();
    more = next(piece);
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    for (;;) {
      ZSTD_outBuffer o{block.data(), block.size(), 0};
      const std::size_t left =
          ZSTD_compressStream2(c, &o, &in, more ? ZSTD_e_continue : ZSTD_e_end);
      if (ZSTD_isError(left)) throw std::runtime_error("encode: zstd");
      out.append(block.data(), o.pos);
      // While more is to come the return value is only a hint, so consumed input decides; at the
      // end, zero means the frame is fully flushed.
      if (more ? in.pos == in.size : left == 0) break;
    }
  }
  ZSTD_freeCCtx(c);
  return out;
}

}  // namespace

std::string encode(std::string_view coding, const std::function<bool(std::string&)>& next) {
  if (coding == "gzip") return zlib_encode(true, next);
  if (coding == "deflate") return zlib_encode(false, next);
  if (coding == "br") return brotli_encode(next);
  if (coding == "zstd") return zstd_encode(next);
  throw std::invalid_argument("encode: unknown coding");
}

std::string encode(std::string_view coding, std::string_view plain) {
  // One piece and an immediate false: the stream is finished in a single round.
  return encode(coding, [&](std::string& piece) {
    piece.assign(plain);
    return false;
  });
}

}  // namespace movra_test
