/*
 * Turns compressed answer bodies back into plain bytes, a piece at a time. The factory at the end
 * picks a decoder by coding name, and the caller then feeds that one object the body's pieces in
 * order, because the library state inside it carries over from call to call. Each feed decodes
 * through a 16 KiB stack block into the caller's string, and stops when the input runs dry or the
 * string reaches the limit.
 */
#include "http/h1/decoder.hpp"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <cstdint>

#include "kel_utils/ascii.hpp"
#include "movra_hub_core/http/text.hpp"

namespace movra_hub_core::http::detail {

using kel_utils::ascii_iequals;

namespace {

class ZlibDecoder final : public Decoder {
 public:
  // With 15 + 32 zlib accepts either a gzip or a zlib header; plain 15 accepts only the zlib one.
  explicit ZlibDecoder(bool gzip) : gzip_(gzip) { init(gzip ? 15 + 32 : 15); }
  ~ZlibDecoder() override { inflateEnd(&z_); }

  Step feed(std::string_view& in, std::string& out, std::size_t limit,
            std::string& error) override {
    if (done_) {  // bytes after the end of the stream are ignored, as curl does
      in = {};
      return Step::drained;
    }
    std::array<unsigned char, 16384> block;
    const std::string_view given = in;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    // zlib counts down avail_in, so the bytes it has not read are the tail of `in`; a later feed
    // points zlib at that tail again.
    const auto consumed = [&] { in.remove_prefix(in.size() - z_.avail_in); };
    for (;;) {
      z_.next_out = block.data();
      z_.avail_out = block.size();
      const int rc = inflate(&z_, Z_SYNC_FLUSH);
      // Only a failure before any output leads to a restart, so no decoded byte is handed on
      // twice, and raw_ limits it to one.
      if (rc == Z_DATA_ERROR && !gzip_ && !raw_ && z_.total_out == 0) {
        // "deflate" sent without its zlib wrapper, as some servers do: start again raw.
        inflateEnd(&z_);
        raw_ = true;
        init(-15);
        in = given;
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        continue;
      }
      // Z_BUF_ERROR only means no progress was possible. It comes up when the output ended exactly
      // on a block boundary, say at 16384 bytes, and the extra call finds nothing left.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        error = std::string("could not decode the answer: ") + (z_.msg ? z_.msg : "bad data");
        return Step::failed;
      }
      out.append(reinterpret_cast<const char*>(block.data()), block.size() - z_.avail_out);
      if (rc == Z_STREAM_END) {
        done_ = true;
        in = {};
        return Step::drained;
      }
      // inflate stops short of a full block only once the input is used up.
      const bool full_block = z_.avail_out == 0;
      consumed();
      if (!full_block) return Step::drained;
      // Checked after whole blocks only: from an empty `out`, a limit of 65536 is met after four.
      if (out.size() >= limit) return Step::more;
    }
  }

 private:
  void init(int window) {
    // Zeroing the struct selects zlib's default allocators and clears total_out.
    z_ = {};
    inflateInit2(&z_, window);
  }
  z_stream z_{};
  bool gzip_;
  bool raw_ = false;
  bool done_ = false;
};

class BrotliDecoder final : public Decoder {
 public:
  BrotliDecoder() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliDecoder() override { BrotliDecoderDestroyInstance(state_); }

  Step feed(std::string_view& in, std::string& out, std::size_t limit,
            std::string& error) override {
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    std::size_t avail_in = in.size();
    for (;;) {
      std::array<std::uint8_t, 16384> block;
      std::uint8_t* next_out = block.data();
      std::size_t avail_out = block.size();
      const auto rc = BrotliDecoderDecompressStream(state_, &avail_in, &next_in, &avail_out,
                                                    &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(block.data()), block.size() - avail_out);
      in.remove_prefix(in.size() - avail_in);
      if (rc == BROTLI_DECODER_RESULT_ERROR) {
        error = "could not decode the answer: bad brotli data";
        return Step::failed;
      }
      // Bytes behind the end of the brotli stream are dropped, so the caller sees its input as
      // used up.
      if (rc == BROTLI_DECODER_RESULT_SUCCESS) in = {};
      if (rc != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return Step::drained;
      if (out.size() >= limit) return Step::more;
    }
  }

 private:
  BrotliDecoderState* state_;
};

class ZstdDecoder final : public Decoder {
 public:
  ZstdDecoder() : stream_(ZSTD_createDStream()) { ZSTD_initDStream(stream_); }
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }

  Step feed(std::string_view& in, std::string& out, std::size_t limit,
            std::string& error) override {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    for (;;) {
      std::array<char, 16384> block;
      ZSTD_outBuffer output{block.data(), block.size(), 0};
      const std::size_t rc = ZSTD_decompressStream(stream_, &output, &input);
      if (ZSTD_isError(rc)) {
        error = std::string("could not decode the answer: ") + ZSTD_getErrorName(rc);
        return Step::failed;
      }
      out.append(block.data(), output.pos);
      in.remove_prefix(input.pos);
      // The prefix is already gone from `in`, so the position restarts at 0; keeping the old one
      // would remove those bytes twice.
      input = {in.data(), in.size(), 0};
      // A full block may leave output inside zstd even with no input left, so only a partly filled
      // one proves it is drained.
      if (in.empty() && output.pos < output.size) return Step::drained;
      if (out.size() >= limit) return Step::more;
    }
  }

 private:
  ZSTD_DStream* stream_;
};

}  // namespace

// A null result has two meanings, told apart by `error`, which should therefore be empty on entry.
// The value is compared whole, so a list such as "gzip, br" is refused.
std::unique_ptr<Decoder> decoder_for(std::string_view coding, std::string& error) {
  coding = trim_ows(coding);
  if (coding.empty() || ascii_iequals(coding, "identity")) return nullptr;
  if (ascii_iequals(coding, "gzip") || ascii_iequals(coding, "x-gzip")) {
    return std::make_unique<ZlibDecoder>(true);
  }
  if (ascii_iequals(coding, "deflate")) return std::make_unique<ZlibDecoder>(false);
  if (ascii_iequals(coding, "br")) return std::make_unique<BrotliDecoder>();
  if (ascii_iequals(coding, "zstd")) return std::make_unique<ZstdDecoder>();
  error = "unrecognized content encoding: " + std::string(coding);
  return nullptr;
}

}  // namespace movra_hub_core::http::detail
