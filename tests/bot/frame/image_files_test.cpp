// PNG files and JPEG bytes: what is written reads back the same, only the
// accepted kinds of PNG load, damaged or oversized files are refused without
// a crash, and the JPEG for the model is baseline 4:2:0 with the typical
// tables.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <csetjmp>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include "bot/frame.h"
#include "support/full_disk.h"
#include "support/temp_home.h"

namespace varnel::bot::frame {
namespace {

namespace fs = std::filesystem;

Frame gradient(uint32_t w, uint32_t h) {
  std::vector<uint8_t> data;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) data.insert(data.end(), {uint8_t(x * 3), uint8_t(y * 5), uint8_t(x ^ y)});
  return *Frame::from_rgb(std::move(data), w, h, 9);
}

std::vector<uint8_t> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<std::string> chunk_types(const std::vector<uint8_t>& png) {
  std::vector<std::string> types;
  size_t at = 8;
  while (at + 8 <= png.size()) {
    const uint32_t length = uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 | png[at + 3];
    types.emplace_back(reinterpret_cast<const char*>(&png[at + 4]), 4);
    at += 12 + size_t(length);
  }
  return types;
}

// A PNG of another kind, through libpng's simplified writer.
std::vector<uint8_t> foreign_png(uint32_t format, uint32_t w, uint32_t h, const void* pixels,
                                 const void* colormap = nullptr, uint32_t colors = 0) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = format;
  image.colormap_entries = colors;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, colormap));
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels, 0, colormap));
  out.resize(size);
  return out;
}

// The picture as an interlaced (Adam7) PNG, through libpng's own writer.
std::vector<uint8_t> interlaced_png(const Frame& f) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, size_t n) {
        auto* bytes = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        bytes->insert(bytes->end(), data, data + n);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, f.width(), f.height(), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass)
    for (uint32_t y = 0; y < f.height(); ++y)
      png_write_row(png, const_cast<png_bytep>(f.data().data() + size_t(y) * f.width() * 3));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

class ImageFiles : public testing::Test {
 protected:
  test_support::TempHome dir_{"varnel-bot-png"};
  fs::path at(const std::string& name) const { return dir_.path() / name; }
};

TEST_F(ImageFiles, AWrittenPngHoldsOnlyItsThreeChunksAndReadsBackTheSame) {
  const Frame f = gradient(37, 21);
  const fs::path path = at("a/b/c.png");
  ASSERT_TRUE(f.save_png(path));
  const auto bytes = read_all(path);
  EXPECT_EQ(chunk_types(bytes), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  // Bit depth 8, colour type 2, no interlace.
  EXPECT_EQ(bytes[24], 8);
  EXPECT_EQ(bytes[25], 2);
  EXPECT_EQ(bytes[28], 0);
  EXPECT_EQ(*f.png_bytes(), bytes);
  const auto back = Frame::load_png(path);
  ASSERT_TRUE(back) << back.error().one_line();
  EXPECT_EQ(back->width(), 37u);
  EXPECT_EQ(back->height(), 21u);
  EXPECT_EQ(back->number(), 0u);
  EXPECT_EQ(back->data(), f.data());
}

TEST_F(ImageFiles, SavingAgainKeepsTheSecondPictureAndAFailedSaveKeepsThePrevious) {
  const fs::path path = at("same.png");
  ASSERT_TRUE(gradient(4, 4).save_png(path));
  ASSERT_TRUE(gradient(6, 2).save_png(path));
  EXPECT_EQ(Frame::load_png(path)->width(), 6u);
  {
    test_support::FullDisk full("same.png");
    EXPECT_FALSE(gradient(9, 9).save_png(path));
  }
  EXPECT_EQ(Frame::load_png(path)->width(), 6u);
  EXPECT_EQ(test_support::names_starting(path.parent_path(), "same.png.tmp"), std::vector<std::string>{});
  EXPECT_FALSE(Frame().save_png(at("empty.png")));
  EXPECT_FALSE(Frame().png_bytes());
}

TEST_F(ImageFiles, AnInterlacedPngReadsAsTheSamePicture) {
  const Frame f = gradient(37, 21);
  write_all(at("adam7.png"), interlaced_png(f));
  const auto back = Frame::load_png(at("adam7.png"));
  ASSERT_TRUE(back) << back.error().one_line();
  EXPECT_EQ(back->data(), f.data());
}

// A stopped recipe's read or write gives up with the stop, and a picture
// saved before stays whole.
TEST_F(ImageFiles, AReadOrAWriteGivesUpOnceTheStopIsSet) {
  const fs::path path = at("kept.png");
  ASSERT_TRUE(gradient(8, 8).save_png(path));
  std::atomic<bool> stop{true};
  const auto read = Frame::load_png(path, &stop);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().outermost(), "bot arrêté");
  const auto written = gradient(5, 5).save_png(path, &stop);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().outermost(), "bot arrêté");
  EXPECT_EQ(Frame::load_png(path)->width(), 8u);
  stop = false;
  EXPECT_TRUE(Frame::load_png(path, &stop));
  EXPECT_TRUE(gradient(5, 5).save_png(path, &stop));
  EXPECT_EQ(Frame::load_png(path)->width(), 5u);
}

TEST_F(ImageFiles, AnRgbaPngLosesItsAlphaWithoutBlending) {
  const uint8_t pixels[] = {255, 0, 0, 128, 0, 10, 20, 0};
  write_all(at("rgba.png"), foreign_png(PNG_FORMAT_RGBA, 2, 1, pixels));
  const auto f = Frame::load_png(at("rgba.png"));
  ASSERT_TRUE(f) << f.error().one_line();
  EXPECT_EQ(f->data(), (std::vector<uint8_t>{255, 0, 0, 0, 10, 20}));
}

TEST_F(ImageFiles, OtherKindsOfPngAreRefusedNamingWhatTheyAre) {
  const uint16_t wide[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const uint8_t index[4] = {0, 1, 1, 0};
  const uint8_t palette[6] = {0, 0, 0, 255, 255, 255};
  const uint8_t grey_alpha[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"palette.png", foreign_png(PNG_FORMAT_RGB_COLORMAP, 2, 2, index, palette, 2), "PNG Indexed non pris en charge"},
      {"grey16.png", foreign_png(PNG_FORMAT_LINEAR_Y, 2, 2, wide), "PNG Grayscale non pris en charge"},
      {"greyalpha.png", foreign_png(PNG_FORMAT_GA, 2, 2, grey_alpha), "PNG GrayscaleAlpha non pris en charge"},
      {"rgb16.png", foreign_png(PNG_FORMAT_LINEAR_RGB, 2, 2, wide), "PNG 8 bits attendu"},
  };
  for (const Case& c : cases) {
    write_all(at(c.name), c.bytes);
    const auto f = Frame::load_png(at(c.name));
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().outermost(), at(c.name).string() + " : " + c.message);
  }
}

// A PNG whose header announces `w` × `h` RGB, followed by a little data.
std::vector<uint8_t> header_only(uint32_t w, uint32_t h) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto chunk = [&](const char* type, std::vector<uint8_t> body) {
    const uint32_t n = uint32_t(body.size());
    out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    std::vector<uint8_t> typed(type, type + 4);
    typed.insert(typed.end(), body.begin(), body.end());
    out.insert(out.end(), typed.begin(), typed.end());
    const uint32_t crc = uint32_t(crc32(0, typed.data(), uInt(typed.size())));
    out.insert(out.end(), {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
  };
  chunk("IHDR", {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w), uint8_t(h >> 24), uint8_t(h >> 16),
                 uint8_t(h >> 8), uint8_t(h), 8, 2, 0, 0, 0});
  chunk("IDAT", {0x78, 0x9C, 0x03, 0x00});
  chunk("IEND", {});
  return out;
}

TEST_F(ImageFiles, AHugeHeaderIsRefusedBeforeAnythingIsAllocated) {
  write_all(at("huge.png"), header_only(30000, 30000));
  const auto f = Frame::load_png(at("huge.png"));
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().outermost().starts_with(at("huge.png").string() + " : PNG trop grand"))
      << f.error().one_line();
}

TEST_F(ImageFiles, MissingAndForeignFilesGiveErrors) {
  EXPECT_FALSE(Frame::load_png(at("none.png")));
  write_all(at("text.png"), {'h', 'e', 'l', 'l', 'o'});
  EXPECT_FALSE(Frame::load_png(at("text.png")));
}

// A recipe author reads these through `template`: French, naming the file,
// with the system's or the PNG reader's own text only as the cause.
TEST_F(ImageFiles, ReadingFailuresNameTheFileInFrench) {
  const auto good = *gradient(40, 30).png_bytes();
  auto bad_crc = good;
  bad_crc[29] ^= 0xFF;  // inside IHDR's checksum
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message;
    bool has_cause;
  };
  const std::vector<Case> cases = {
      {"absent.png", {}, "fichier introuvable", true},
      {"dossier.png", {}, "ce n'est pas un fichier ordinaire", false},
      {"tube.png", {}, "ce n'est pas un fichier ordinaire", false},
      {"texte.png", {'b', 'o', 'n', 'j', 'o', 'u', 'r', ' ', 't', 'o', 'u', 's'}, "ce n'est pas un fichier PNG", false},
      {"vide.png", {}, "ce n'est pas un fichier PNG", false},
      {"court.png", {good.begin(), good.begin() + 60}, "PNG endommagé ou incomplet", true},
      {"somme.png", bad_crc, "PNG endommagé ou incomplet", true},
  };
  fs::create_directory(at("dossier.png"));
  ASSERT_EQ(::mkfifo(at("tube.png").c_str(), 0600), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bytes.size() > 0 || c.name == std::string("vide.png")) write_all(at(c.name), c.bytes);
    const auto f = Frame::load_png(at(c.name));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().outermost(), at(c.name).string() + " : " + c.message);
    EXPECT_EQ(f.error().chain().size(), c.has_cause ? 2u : 1u) << f.error().one_line();
  }
  // Below a missing folder too.
  const auto deeper = Frame::load_png(at("absent/x.png"));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().outermost(), at("absent/x.png").string() + " : fichier introuvable");
}

TEST_F(ImageFiles, DamagedPngsNeverCrashTheReader) {
  const auto good = *gradient(40, 30).png_bytes();
  std::mt19937 random(2026);
  for (int round = 0; round < 400; ++round) {
    auto bytes = good;
    if (round % 4 == 0) {
      bytes.resize(random() % bytes.size());
    } else {
      const int flips = 1 + int(random() % 8);
      for (int i = 0; i < flips; ++i) bytes[random() % bytes.size()] = uint8_t(random());
    }
    write_all(at("damaged.png"), bytes);
    const auto f = Frame::load_png(at("damaged.png"));
    if (f) {
      EXPECT_EQ(f->data().size(), size_t(f->width()) * f->height() * 3);
    }
  }
}

// ---- JPEG

struct Decoded {
  uint32_t width = 0, height = 0;
  bool jfif = false;
  bool baseline = false;
  std::vector<std::pair<int, int>> sampling;
  std::vector<std::vector<uint8_t>> dc_bits, ac_bits;
  std::vector<uint8_t> pixels;
};

struct Jump {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void jump_out(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<Jump*>(cinfo->err)->jump, 1); }

bool decode(const std::vector<uint8_t>& bytes, Decoded* out) {
  jpeg_decompress_struct cinfo{};
  Jump err{};
  cinfo.err = jpeg_std_error(&err.manager);
  err.manager.error_exit = jump_out;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), (unsigned long)bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  out->jfif = cinfo.saw_JFIF_marker;
  out->baseline = !cinfo.progressive_mode && !cinfo.arith_code;
  for (int i = 0; i < cinfo.num_components; ++i)
    out->sampling.emplace_back(cinfo.comp_info[i].h_samp_factor, cinfo.comp_info[i].v_samp_factor);
  for (int i = 0; i < 2; ++i) {
    out->dc_bits.emplace_back(cinfo.dc_huff_tbl_ptrs[i]->bits + 1, cinfo.dc_huff_tbl_ptrs[i]->bits + 17);
    out->ac_bits.emplace_back(cinfo.ac_huff_tbl_ptrs[i]->bits + 1, cinfo.ac_huff_tbl_ptrs[i]->bits + 17);
  }
  jpeg_start_decompress(&cinfo);
  out->width = cinfo.output_width;
  out->height = cinfo.output_height;
  out->pixels.resize(size_t(out->width) * out->height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out->pixels.data() + size_t(cinfo.output_scanline) * out->width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

TEST(JpegBytes, ABaselineJfifAtFourTwoZeroWithTheTypicalTables) {
  std::vector<uint8_t> data;
  for (uint32_t y = 0; y < 270; ++y)
    for (uint32_t x = 0; x < 480; ++x) data.insert(data.end(), {200, 40, 40});
  const auto bytes = Frame::from_rgb(data, 480, 270)->jpeg_bytes();
  ASSERT_TRUE(bytes) << bytes.error().one_line();
  Decoded d;
  ASSERT_TRUE(decode(*bytes, &d));
  EXPECT_EQ(d.width, 480u);
  EXPECT_EQ(d.height, 270u);
  EXPECT_TRUE(d.jfif);
  EXPECT_TRUE(d.baseline);
  EXPECT_EQ(d.sampling, (std::vector<std::pair<int, int>>{{2, 2}, {1, 1}, {1, 1}}));
  // The tables of the standard's annex K: luminance then chrominance.
  EXPECT_EQ(d.dc_bits[0], (std::vector<uint8_t>{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(d.dc_bits[1], (std::vector<uint8_t>{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(d.ac_bits[0], (std::vector<uint8_t>{0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d}));
  EXPECT_EQ(d.ac_bits[1], (std::vector<uint8_t>{0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77}));
  // A flat colour comes back close.
  EXPECT_NEAR(d.pixels[3 * (135 * 480 + 240)], 200, 6);
  EXPECT_NEAR(d.pixels[3 * (135 * 480 + 240) + 1], 40, 6);
}

TEST(JpegBytes, EmptyOrOversizedFramesAreRefused) {
  EXPECT_FALSE(Frame().jpeg_bytes());
  EXPECT_FALSE(Frame::from_rgb({}, 5, 0)->jpeg_bytes());
  EXPECT_FALSE(Frame::from_rgb(std::vector<uint8_t>(70000 * 3), 70000, 1)->jpeg_bytes());
}

}  // namespace
}  // namespace varnel::bot::frame
