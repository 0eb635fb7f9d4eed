// PNG through libpng's low-level interface (the simplified one converts
// gamma, blends alpha and writes colour chunks we do not want) and JPEG
// through libjpeg. Both report errors by longjmp: every setjmp sits in a
// small function whose locals are trivially destructible, so the jump skips
// no destructor; buffers are owned one level up.
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <jpeglib.h>
#include <png.h>

#include <fmt/format.h>

#include "bot/frame.h"
#include "bot/regular_file.h"
#include "bot/texts.h"
#include "core/atomic_file.h"

namespace varnel::bot::frame {
namespace {

constexpr size_t kFileBuffer = 8 * 1024;
constexpr int kJpegQuality = 85;

// What a codec said before it jumped.
struct CodecMessage {
  // Large enough for libjpeg's longest message, and at least 256 bytes; a longer libpng message is
  // cut by copy_message.
  char text[JMSG_LENGTH_MAX > 256 ? JMSG_LENGTH_MAX : 256] = {};
};

// Uses a fixed buffer and no allocation, since it runs inside a codec that is about to jump.
void copy_message(CodecMessage& out, const char* text) {
  std::snprintf(out.text, sizeof out.text, "%s", text ? text : "erreur inconnue");
}

// libpng does not allow its error handler to return, so this jumps to the setjmp armed by the
// function now calling libpng. The error pointer is the message given when the struct was created.
void png_failed(png_structp png, png_const_charp message) {
  copy_message(*static_cast<CodecMessage*>(png_get_error_ptr(png)), message);
  png_longjmp(png, 1);
}

// Given explicitly because libpng's default handler prints warnings to stderr.
void png_warned(png_structp, png_const_charp) {}

struct File {
  std::FILE* f = nullptr;
  ~File() {
    if (f) std::fclose(f);
  }
};

// ---- Reading

struct ReadHandles {
  png_structp png = nullptr;
  png_infop info = nullptr;
  // Without a png struct the call does nothing, so an early return from load_png is covered too.
  ~ReadHandles() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

constexpr int kSignatureBytes = 8;

// Reading `path` failed with the system's `err`.
core::Error file_error(const std::filesystem::path& path, int err) {
  // Tested first because this value has its own text and does not go through the errno mapping
  // below.
  if (err == kNotRegular) return core::Error(not_regular_text(path));
  // ENOTDIR means that a parent in the path is not a directory, so the picture counts as missing
  // too.
  const char* text = err == ENOENT || err == ENOTDIR ? texts::kPictureMissing
                     : err == EACCES || err == EPERM ? texts::kPictureForbidden
                                                     : texts::kPictureUnreadable;
  return core::os_error(err).context(fmt::format(fmt::runtime(text), path.string()));
}

// Meant for use after png_failed has jumped, when the message holds libpng's own reason; that
// reason becomes the cause under a text naming the file.
core::Error damaged(const std::filesystem::path& path, const CodecMessage& message) {
  return core::Error(message.text).context(fmt::format(fmt::runtime(texts::kPngDamaged), path.string()));
}

struct Header {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int colour_type = 0;
  // Size of a row as libpng will deliver it, read after png_read_update_info; both the memory
  // limit and the row offsets depend on it.
  size_t row_bytes = 0;
};

// Past a signature the caller read and checked.
bool read_header(png_structp png, png_infop info, std::FILE* f, Header* header) {
  // Armed again in each function that drives libpng: a jump to a function that has already
  // returned is undefined.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, f);
  // load_png has already consumed the signature, so libpng must be told to go on at the first
  // chunk.
  png_set_sig_bytes(png, kSignatureBytes);
  png_read_info(png, info);
  int interlace = 0;
  png_get_IHDR(png, info, &header->width, &header->height, &header->bit_depth, &header->colour_type, &interlace,
               nullptr, nullptr);
  (void)png_set_interlace_handling(png);
  png_read_update_info(png, info);
  header->row_bytes = png_get_rowbytes(png, info);
  return true;
}

// The rows of every pass, as png_read_image reads them, into `pixels`
// (room made for all of them), with a look at the stop before each; false
// with `*given_up` set when it came. A picture read in one pass grows a row
// at a time, so that its pages are taken between looks too.
bool read_rows(png_structp png, png_infop info, std::vector<uint8_t>* pixels, size_t row_bytes, png_uint_32 height,
               Stop stop, bool* given_up) {
  if (setjmp(png_jmpbuf(png))) return false;
  const int passes = png_set_interlace_handling(png);
  // An interlaced picture is delivered in seven passes that fill in the same rows bit by bit, so
  // the whole image must exist from the first pass and persist between passes.
  if (passes > 1) pixels->resize(size_t(height) * row_bytes);
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) {
      // A stop and a damaged file both return false; the flag is what lets load_png choose the
      // right error.
      if (stopped(stop)) {
        *given_up = true;
        return false;
      }
      if (passes == 1) pixels->resize((size_t(y) + 1) * row_bytes);
      png_read_row(png, pixels->data() + size_t(y) * row_bytes, nullptr);
    }
  }
  // Reads on to the closing chunk, so a file cut off after its last row still counts as damaged.
  png_read_end(png, info);
  return true;
}

// Names a type for the refusal in load_png. RGB and RGBA are accepted there and do not reach this
// function.
const char* colour_name(int colour_type) {
  switch (colour_type) {
    case PNG_COLOR_TYPE_GRAY: return "Grayscale";
    case PNG_COLOR_TYPE_PALETTE: return "Indexed";
    case PNG_COLOR_TYPE_GRAY_ALPHA: return "GrayscaleAlpha";
    default: return "inconnu";
  }
}

// ---- Writing

struct WriteHandles {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~WriteHandles() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

struct Sink {
  core::Bytes* out = nullptr;
  // Carries a failed allocation out of the catch block to the png_error call after it.
  bool full = false;
};

void sink_write(png_structp png, png_bytep data, size_t length) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  // An exception must not unwind through libpng's C frames, so running out of memory is caught
  // here and turned into a libpng error, which lands in write_image's setjmp.
  try {
    sink->out->insert(sink->out->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    sink->full = true;
  }
  // Outside the handler: the jump must not leave a catch block.
  if (sink->full) png_error(png, "mémoire insuffisante");
}

// Memory needs no flush, but a null callback would make libpng use its default, which treats the
// sink as a stdio file.
void sink_flush(png_structp) {}

// Encodes packed 8-bit RGB rows into the sink. False means either a libpng error, with the message
// filled, or a stop, with the flag set. A frame with a zero side is refused by libpng at the
// header and takes the error path.
bool write_image(png_structp png, png_infop info, Sink* sink, const uint8_t* data, png_uint_32 width,
                 png_uint_32 height, Stop stop, bool* given_up) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, sink, sink_write, sink_flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (png_uint_32 y = 0; y < height; ++y) {
    if (stopped(stop)) {
      *given_up = true;
      return false;
    }
    png_write_row(png, data + size_t(y) * width * 3);
  }
  // No info struct is passed because there are no trailing chunks to write after the pixels.
  png_write_end(png, nullptr);
  return true;
}

// ---- JPEG

struct JpegFailure {
  jpeg_error_mgr manager;  // first: libjpeg hands back a pointer to it
  std::jmp_buf jump;
  CodecMessage message;
};

// Replaces libjpeg's default handler, which ends the process. The cast is valid because the
// manager is the first member of JpegFailure.
void jpeg_failed(j_common_ptr cinfo) {
  auto* failure = reinterpret_cast<JpegFailure*>(cinfo->err);
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  copy_message(failure->message, text);
  std::longjmp(failure->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) {}

struct JpegHandles {
  jpeg_compress_struct cinfo{};
  JpegFailure failure{};
  unsigned char* out = nullptr;
  unsigned long size = 0;
  bool created = false;
  ~JpegHandles() {
    if (created) jpeg_destroy_compress(&cinfo);
    std::free(out);
  }
};

bool compress(JpegHandles* h, const uint8_t* data, JDIMENSION width, JDIMENSION height) {
  if (setjmp(h->failure.jump)) return false;
  jpeg_create_compress(&h->cinfo);
  // Set only once creation has returned, so the destructor does not call jpeg_destroy_compress
  // after a jump out of it.
  h->created = true;
  // The pointer starts null, so libjpeg allocates the buffer itself and grows it as needed. The
  // final address and length are stored by jpeg_finish_compress and are to be read only after it.
  jpeg_mem_dest(&h->cinfo, &h->out, &h->size);
  h->cinfo.image_width = width;
  h->cinfo.image_height = height;
  h->cinfo.input_components = 3;
  h->cinfo.in_color_space = JCS_RGB;
  // Depends on the input colour space set above and resets the coding parameters, so quality and
  // sampling must come after it.
  jpeg_set_defaults(&h->cinfo);
  jpeg_set_quality(&h->cinfo, kJpegQuality, TRUE);
  // Typical tables of the standard, luminance 2×2 and chrominance 1×1.
  h->cinfo.optimize_coding = FALSE;
  // Component 0 is luminance, kept at full resolution; the two colour components are halved in
  // both directions, so a 16 × 16 block keeps 8 × 8 values of each.
  h->cinfo.comp_info[0].h_samp_factor = 2;
  h->cinfo.comp_info[0].v_samp_factor = 2;
  h->cinfo.comp_info[1].h_samp_factor = 1;
  h->cinfo.comp_info[1].v_samp_factor = 1;
  h->cinfo.comp_info[2].h_samp_factor = 1;
  h->cinfo.comp_info[2].v_samp_factor = 1;
  jpeg_start_compress(&h->cinfo, TRUE);
  while (h->cinfo.next_scanline < h->cinfo.image_height) {
    // libjpeg takes rows through a non-const pointer but only reads them when compressing. It
    // advances next_scanline itself, which moves the loop on.
    JSAMPROW row = const_cast<JSAMPROW>(data + size_t(h->cinfo.next_scanline) * width * 3);
    jpeg_write_scanlines(&h->cinfo, &row, 1);
  }
  jpeg_finish_compress(&h->cinfo);
  return true;
}

}  // namespace

// Checks run from cheap to costly: file kind, signature, header, decoded size, and only then the
// pixels. Unlike from_bgra, it does not reduce wide pictures, and the frame gets number 0.
core::Result<Frame> Frame::load_png(const std::filesystem::path& path, Stop stop) {
  auto opened = open_regular(path);
  if (!opened) return std::unexpected(file_error(path, opened.error()));
  File file;
  // On success the stream owns the descriptor, so it is released from its first owner just after;
  // on failure that owner still closes it.
  file.f = ::fdopen(opened->get(), "rb");
  if (!file.f) return std::unexpected(file_error(path, errno));
  (void)opened->release();
  (void)std::setvbuf(file.f, nullptr, _IOFBF, kFileBuffer);
  png_byte signature[kSignatureBytes];
  const size_t got = std::fread(signature, 1, sizeof signature, file.f);
  // A short read without a stream error is merely a file under eight bytes, which the next test
  // reports as not a PNG.
  if (got < sizeof signature && std::ferror(file.f)) return std::unexpected(file_error(path, errno));
  if (got < sizeof signature || png_sig_cmp(signature, 0, sizeof signature) != 0)
    return core::fail(fmt::runtime(texts::kNotPng), path.string());

  CodecMessage message;
  // Declared after the file and the message, so it is destroyed before both while libpng still
  // holds pointers to them.
  ReadHandles h;
  h.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &message, png_failed, png_warned);
  if (!h.png) return core::fail("PNG : lecteur indisponible");
  h.info = png_create_info_struct(h.png);
  if (!h.info) return core::fail("PNG : lecteur indisponible");

  Header header;
  if (!read_header(h.png, h.info, file.f, &header)) return std::unexpected(damaged(path, message));
  const int type = header.colour_type;
  // No colour conversion is requested from libpng, so only these two layouts, at 8 bits, fit the
  // three or four bytes per pixel assumed below.
  if (type != PNG_COLOR_TYPE_RGB && type != PNG_COLOR_TYPE_RGBA)
    return core::fail("{} : PNG {} non pris en charge", path.string(), colour_name(type));
  if (header.bit_depth != 8) return core::fail("{} : PNG 8 bits attendu", path.string());
  // Checked from the header, before anything is allocated for the pixels.
  const uint64_t decoded = uint64_t(header.row_bytes) * header.height;
  // A 4096 × 4096 RGBA picture takes 16384 × 4096 bytes, exactly 64 MiB, and is still accepted.
  if (decoded > kMaxPngBytes)
    return core::fail(fmt::runtime(texts::kPngTooLarge), path.string(), header.width, header.height,
                      kMaxPngBytes >> 20);

  std::vector<uint8_t> pixels;
  // Reserves the full size here so that the resizes in read_rows stay within capacity and do not
  // allocate under its setjmp.
  pixels.reserve(decoded);
  bool given_up = false;
  if (!read_rows(h.png, h.info, &pixels, header.row_bytes, header.height, stop, &given_up))
    return given_up ? core::fail(texts::kStopped) : std::unexpected(damaged(path, message));

  const size_t count = size_t(header.width) * header.height;
  if (type == PNG_COLOR_TYPE_RGBA) {
    for (size_t i = 0; i < count; ++i) {
      if (i % header.width == 0 && stopped(stop)) return core::fail(texts::kStopped);
      // Packs in place, dropping alpha without blending. The target never passes the source, so
      // going forward overwrites no unread pixel, but the two can overlap: pixel 1 moves from
      // bytes 4–6 to 3–5, which memcpy would not allow.
      std::memmove(&pixels[i * 3], &pixels[i * 4], 3);
    }
  }
  // Cuts the quarter left over from RGBA; for RGB the size is already right.
  pixels.resize(count * 3);
  pixels.shrink_to_fit();
  return Frame(std::move(pixels), header.width, header.height, 0);
}

core::Result<core::Bytes> Frame::png_bytes(Stop stop) const {
  CodecMessage message;
  WriteHandles h;
  h.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &message, png_failed, png_warned);
  if (!h.png) return core::fail("PNG : écrivain indisponible");
  h.info = png_create_info_struct(h.png);
  if (!h.info) return core::fail("PNG : écrivain indisponible");
  core::Bytes out;
  Sink sink{&out};
  bool given_up = false;
  if (!write_image(h.png, h.info, &sink, data_.data(), width_, height_, stop, &given_up))
    return given_up ? core::fail(texts::kStopped) : core::fail(message.text);
  return out;
}

core::Status Frame::save_png(const std::filesystem::path& path, Stop stop) const {
  // Encoded in full before the disk is touched, so a stop or an encoding error creates neither
  // directory nor file.
  auto bytes = png_bytes(stop);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A bare file name has no parent directory to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return core::fail("création de {} : {}", path.parent_path().string(), core::system_error_text(ec));
  }
  return core::write_atomic(path, core::ByteView(*bytes));
}

// Takes no stop, so an encoding once begun runs to its end or to an error.
core::Result<core::Bytes> Frame::jpeg_bytes() const {
  // JPEG stores each side in 16 bits.
  if (width_ > 65535 || height_ > 65535)
    return core::fail("JPEG : {}x{} dépasse 65535 pixels de côté", width_, height_);
  if (empty()) return core::fail("JPEG : image vide ({}x{})", width_, height_);
  JpegHandles h;
  // Installed before compress runs, because jpeg_create_compress can already report errors through
  // it.
  h.cinfo.err = jpeg_std_error(&h.failure.manager);
  h.failure.manager.error_exit = jpeg_failed;
  h.failure.manager.emit_message = jpeg_quiet;
  if (!compress(&h, data_.data(), width_, height_)) return core::fail("JPEG : {}", h.failure.message.text);
  // Copied out before the handles free libjpeg's buffer on return.
  return core::Bytes(h.out, h.out + h.size);
}

}  // namespace varnel::bot::frame
