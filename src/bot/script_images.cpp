// Pictures: frame and template, which give a recipe its Images, the Image
// type, and the functions on images. Each picture an Image or the template
// cache holds counts once against the recipe's memory.
#include "bot/script_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "bot/script.h"
#include "bot/script_steps.h"
#include "bot/texts.h"

namespace varnel::bot::script {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using frame::Frame;
using frame::FrameRef;

constexpr auto kFrameSlice = 100ms;
constexpr uint8_t kContentThreshold = 16;
constexpr uint32_t kDefaultCell = 8;
constexpr const char* kImageType = "Image";

// Shared by all runs in the process, hence atomic. They count Image handles, not pictures: two
// Images of one picture count as two.
std::atomic<uint64_t> g_live_images{0};
std::atomic<uint64_t> g_peak_images{0};

// An Image: a picture the run holds (none once finalised).
struct Img {
  // Not owned here: the entry in run.pictures keeps the Frame alive for as long as this handle
  // counts among its holders.
  const Frame* frame = nullptr;
};

// One more holder of `frame`; the first one counts its pixels.
void hold(lua_State* L, const FrameRef& frame) {
  Run& run = run_of(L);
  if (auto found = run.pictures.find(frame.get()); found != run.pictures.end()) {
    ++found->second.holders;
    return;
  }
  const size_t bytes = frame->data().size();
  // Room is made before the picture is entered, so that an error raised here leaves run.pictures
  // and memory.used as they were.
  make_room(L, bytes);
  // The collection may have run a finaliser that took the same picture.
  auto [entry, added] = run.pictures.try_emplace(frame.get(), Held{frame, 0});
  // The bytes are counted with the entry and not with each holder. A new entry starts at 0
  // holders, and the line below makes the caller its first.
  if (added) run.memory.used += bytes;
  ++entry->second.holders;
}

// The counterpart of hold: one call for each holder. A picture the run does not know is ignored;
// the last holder to go takes the pixels off the count and drops the run's reference.
void release(Run& run, const Frame* frame) {
  auto found = run.pictures.find(frame);
  if (found == run.pictures.end() || --found->second.holders > 0) return;
  // The size is read before the erase, which may destroy the Frame and leave `frame` dangling.
  run.memory.used -= frame->data().size();
  run.pictures.erase(found);
  run.memory.trim();
}

// The reference the run holds for an Image's picture.
FrameRef held_ref(lua_State* L, const Frame& frame) { return run_of(L).pictures.at(&frame).frame; }

// ---- Results

void push_image(lua_State* L, FrameRef frame) {
  const int kib = int(std::min<size_t>(frame->data().size() / 1024, INT32_MAX));
  // The handle starts without a picture because hold may raise. Were the frame set first, the
  // finaliser of the abandoned handle would release a holder that was never counted. Set after
  // hold, each non-null frame stands for exactly one holder.
  auto* img = new (lua_newuserdatauv(L, sizeof(Img), 0)) Img{};
  luaL_setmetatable(L, kImageType);
  hold(L, frame);
  img->frame = frame.get();
  const uint64_t alive = ++g_live_images;
  uint64_t peak = g_peak_images.load();
  // A failed exchange reloads `peak`, so the loop ends once this thread has stored its value or
  // another has stored one at least as high.
  while (alive > peak && !g_peak_images.compare_exchange_weak(peak, alive)) {
  }
  // Lua counts only the handle; the pixels are ours to tell it about.
  lua_gc(L, LUA_GCSTEP, kib);
}

void push_new_image(lua_State* L, Frame frame) { push_image(L, std::make_shared<const Frame>(std::move(frame))); }

// Pushes a table {r, g, b} with the channels at 1, 2 and 3.
void push_rgb(lua_State* L, frame::Rgb rgb) {
  lua_createtable(L, 3, 0);
  lua_pushinteger(L, rgb.r);
  lua_rawseti(L, -2, 1);
  lua_pushinteger(L, rgb.g);
  lua_rawseti(L, -2, 2);
  lua_pushinteger(L, rgb.b);
  lua_rawseti(L, -2, 3);
}

// Expects the table on top of the stack; it is at -2 once the value is pushed.
void set_int(lua_State* L, const char* key, lua_Integer value) {
  lua_pushinteger(L, value);
  lua_setfield(L, -2, key);
}

int f_frame(lua_State* L) {
  want_count(L, 0, {"frame", "aucun"});
  Run& run = run_of(L);
  Shared& shared = *run.shared;
  check(L, guard(shared));
  uint64_t seen = 0;
  {
    // The lock covers only the reading of the number and is not held through the wait below, which
    // can last as long as frame_wait.
    std::lock_guard lock(run.frame_mutex);
    seen = run.frame_seen;
  }
  FrameRef next = shared.next_frame(seen, shared.clock().now() + run.limits.frame_wait, kFrameSlice);
  if (!next) {
    // The wait also comes back empty on a stop, which is told apart here so that the recipe does
    // not report a missing frame instead.
    if (shared.stop.load()) raise(L, texts::kStopped);
    raise(L, fmt::format(fmt::runtime(texts::kNoFrame), run.limits.frame_wait.count()));
  }
  {
    std::lock_guard lock(run.frame_mutex);
    run.frame_seen = next->number();
  }
  push_image(L, std::move(next));
  return 1;
}

int f_template(lua_State* L) {
  const Form form{"template", "nom"};
  want_count(L, 1, form);
  const std::string name(text_arg(L, 1, form));
  // The name is checked before it becomes part of a path. The normalised path is then the cache
  // key, so a template is loaded from disk once and later calls share its picture.
  check(L, check_image_name(name));
  Run& run = run_of(L);
  const fs::path file = (run.dir / (name + ".png")).lexically_normal();
  const std::string key = file.string();
  FrameRef found;
  {
    std::lock_guard lock(run.template_mutex);
    if (auto cached = run.templates.find(key); cached != run.templates.end()) found = cached->second;
  }
  if (!found) {
    auto loaded = Frame::load_png(file, &run.shared->stop);
    if (!loaded) raise(L, loaded.error().outermost());
    found = std::make_shared<const Frame>(std::move(*loaded));
    // The cache is a holder of its own, for the rest of the run. The lock
    // is not held meanwhile: making room may run a finaliser that asks for
    // a template too.
    hold(L, found);
    std::lock_guard lock(run.template_mutex);
    auto [entry, added] = run.templates.try_emplace(key, found);
    // The same template may have been cached while the lock was free. The cached picture wins: the
    // hold just taken is given back, and `found` keeps the losing Frame alive until it is replaced
    // on the next line.
    if (!added) {
      release(run, found.get());
      found = entry->second;
    }
  }
  // The Image is a holder besides the cache. When it is collected, a count of 2 falls to 1, and
  // the pixels stay in memory and on the count.
  push_image(L, std::move(found));
  return 1;
}

// Image properties.
int image_index(lua_State* L) {
  auto* img = static_cast<Img*>(luaL_checkudata(L, 1, kImageType));
  // Testing the type, and not whether the key converts to a string, keeps number keys out. They
  // give nil, as do unknown names and any key on a finalised Image.
  if (!img->frame || lua_type(L, 2) != LUA_TSTRING) {
    lua_pushnil(L);
    return 1;
  }
  const std::string_view key = lua_tostring(L, 2);
  if (key == "width") {
    lua_pushinteger(L, img->frame->width());
  } else if (key == "height") {
    lua_pushinteger(L, img->frame->height());
  } else {
    lua_pushnil(L);
  }
  return 1;
}

int image_newindex(lua_State* L) {
  const char* key = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : "?";
  raise(L, fmt::format(fmt::runtime(texts::kReadOnly), key));
}

int image_gc(lua_State* L) {
  auto* img = static_cast<Img*>(luaL_checkudata(L, 1, kImageType));
  if (img->frame) {
    // The pointer is cleared as it is handed over, so a second finalisation finds null and neither
    // releases a holder nor lowers the count again.
    release(run_of(L), std::exchange(img->frame, nullptr));
    --g_live_images;
  }
  return 0;
}

int image_tostring(lua_State* L) {
  auto* img = static_cast<Img*>(luaL_checkudata(L, 1, kImageType));
  const std::string text =
      img->frame ? fmt::format("Image {}x{}", img->frame->width(), img->frame->height()) : std::string("Image");
  lua_pushlstring(L, text.data(), text.size());
  return 1;
}

int f_rgb(lua_State* L) {
  const Form form{"rgb", "image, x, y"};
  want_count(L, 3, form);
  const Frame& img = image_arg(L, 1, form);
  push_rgb(L, img.at(to_u32(int_arg(L, 2, form)), to_u32(int_arg(L, 3, form))));
  return 1;
}

int f_mean(lua_State* L) {
  const Form form{"mean", "image, x, y, w, h"};
  want_count(L, 5, form);
  const Frame& img = image_arg(L, 1, form);
  const auto& stop = run_of(L).shared->stop;
  const auto mean = img.mean(to_u32(int_arg(L, 2, form)), to_u32(int_arg(L, 3, form)), to_u32(int_arg(L, 4, form)),
                             to_u32(int_arg(L, 5, form)), &stop);
  // Work that was given the stop flag may have ended early, so its result is used only after this
  // check. The other image functions keep the same order.
  check_stop(L, stop);
  push_rgb(L, mean);
  return 1;
}

// A crop of `img`: the picture itself when the rectangle holds all of it,
// else a new one, made once there is room for it.
void push_cropped(lua_State* L, const Frame& img, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  // Clamping the corner first keeps the subtractions below from wrapping. In a picture 100 wide, x
  // = 90 and w = 50 give a crop 10 wide; x = 120 gives x0 = 100 and a width of 0.
  const uint32_t x0 = std::min(x, img.width());
  const uint32_t y0 = std::min(y, img.height());
  const uint32_t cw = std::min(w, img.width() - x0);
  const uint32_t ch = std::min(h, img.height() - y0);
  // A full width and height are possible only with the corner at 0, 0, so x0 and y0 need no test.
  // The new Image then shares the picture and adds no pixels to the count.
  if (cw == img.width() && ch == img.height()) {
    push_image(L, held_ref(L, img));
    return;
  }
  // Three bytes a pixel, multiplied as size_t so that large sides do not overflow 32 bits. The
  // bytes are counted later, when push_new_image reaches hold.
  make_room(L, size_t(cw) * ch * 3);
  const auto& stop = run_of(L).shared->stop;
  Frame cropped = img.crop(x0, y0, cw, ch, &stop);
  check_stop(L, stop);
  push_new_image(L, std::move(cropped));
}

int f_content(lua_State* L) {
  const Form form{"content", "image"};
  want_count(L, 1, form);
  const Frame& img = image_arg(L, 1, form);
  const auto& stop = run_of(L).shared->stop;
  const auto box = img.content_box(kContentThreshold, &stop);
  check_stop(L, stop);
  // The box goes through push_cropped, so a picture whose content fills it comes back shared and
  // not copied.
  push_cropped(L, img, box.x, box.y, box.w, box.h);
  return 1;
}

int f_scaled(lua_State* L) {
  const Form form{"scaled", "image, largeur"};
  want_count(L, 2, form);
  const Frame& img = image_arg(L, 1, form);
  const uint32_t width = to_u32(int_arg(L, 2, form));
  // Pictures are never enlarged: one scaled to its own size or more is
  // itself.
  if (width == 0 || width >= img.width()) {
    push_image(L, held_ref(L, img));
    return 1;
  }
  // The height in proportion, for the room only: 1920x1080 at width 640 gives 360. A 1000x1
  // picture at width 10 would give 0, hence the minimum of 1. The product is taken in 64 bits.
  const uint64_t height = std::max<uint64_t>(1, uint64_t(img.height()) * width / img.width());
  make_room(L, size_t(width) * height * 3);
  const auto& stop = run_of(L).shared->stop;
  Frame scaled = img.scaled(width, &stop);
  check_stop(L, stop);
  push_new_image(L, std::move(scaled));
  return 1;
}

int f_crop(lua_State* L) {
  const Form form{"crop", "image, x, y, w, h"};
  want_count(L, 5, form);
  const Frame& img = image_arg(L, 1, form);
  push_cropped(L, img, to_u32(int_arg(L, 2, form)), to_u32(int_arg(L, 3, form)), to_u32(int_arg(L, 4, form)),
               to_u32(int_arg(L, 5, form)));
  return 1;
}

int f_blobs(lua_State* L) {
  const Form form{"blobs", "image, r, g, b, tolérance[, cellule]"};
  const int n = lua_gettop(L);
  // The cell size is the one optional argument; without it kDefaultCell applies.
  if (n != 5 && n != 6) bad_arguments(L, form);
  const Frame& img = image_arg(L, 1, form);
  const frame::Rgb colour{to_channel(int_arg(L, 2, form)), to_channel(int_arg(L, 3, form)),
                          to_channel(int_arg(L, 4, form))};
  const uint8_t tolerance = to_channel(int_arg(L, 5, form));
  const uint32_t cell = n == 6 ? to_u32(int_arg(L, 6, form)) : kDefaultCell;
  const auto& stop = run_of(L).shared->stop;
  const auto found = img.blobs(colour, tolerance, cell, &stop);
  check_stop(L, stop);
  lua_createtable(L, int(found.size()), 0);
  for (size_t i = 0; i < found.size(); ++i) {
    const auto& b = found[i];
    lua_createtable(L, 0, 7);
    set_int(L, "x", b.x);
    set_int(L, "y", b.y);
    set_int(L, "w", b.w);
    set_int(L, "h", b.h);
    // The centre, rounded down by the integer division: x = 10 and w = 5 give 12.
    set_int(L, "cx", b.x + b.w / 2);
    set_int(L, "cy", b.y + b.h / 2);
    set_int(L, "cells", b.cells);
    lua_rawseti(L, -2, lua_Integer(i + 1));
  }
  return 1;
}

int f_find(lua_State* L) {
  const Form form{"find", "image, modèle"};
  want_count(L, 2, form);
  const Frame& img = image_arg(L, 1, form);
  const Frame& tpl = image_arg(L, 2, form);
  const auto& stop = run_of(L).shared->stop;
  const auto match = img.find(tpl, &stop);
  check_stop(L, stop);
  // No match is an ordinary result: the recipe gets nil and can test for it, while a stop has
  // already raised above.
  if (!match) {
    lua_pushnil(L);
    return 1;
  }
  lua_createtable(L, 0, 5);
  set_int(L, "x", match->x);
  set_int(L, "y", match->y);
  // The match gives the corner, and the template's own size gives the centre: x = 40 with a
  // template 25 wide gives 52.
  set_int(L, "cx", match->x + tpl.width() / 2);
  set_int(L, "cy", match->y + tpl.height() / 2);
  lua_pushnumber(L, match->score);
  lua_setfield(L, -2, "score");
  return 1;
}

int f_save(lua_State* L) {
  const Form form{"save", "image, nom"};
  want_count(L, 2, form);
  const Frame& img = image_arg(L, 1, form);
  const std::string name(text_arg(L, 2, form));
  check(L, check_image_name(name));
  Run& run = run_of(L);
  const fs::path path = run.captures / (name + ".png");
  // A failed write raises, so the message below is said only for a picture that was saved.
  // Pictures go to run.captures, while template reads from run.dir.
  if (auto saved = img.save_png(path, &run.shared->stop); !saved) raise(L, saved.error().outermost());
  run.shared->say(fmt::format(fmt::runtime(texts::kImageSaved), path.string()));
  return 0;
}

}  // namespace

// The reference is good only while the Image stays reachable, since collecting it may free the
// picture. The functions here leave it in its argument slot until they are done. A finalised Image
// is refused like a wrong type.
const Frame& image_arg(lua_State* L, int i, const Form& form) {
  auto* img = static_cast<Img*>(luaL_testudata(L, i, kImageType));
  if (!img || !img->frame) bad_arguments(L, form);
  return *img->frame;
}

void register_image_functions(lua_State* L) {
  register_functions(L, {
                            {"frame", bounded<f_frame>},
                            {"template", bounded<f_template>},
                        });
  // Must exist before the first push_image, which looks it up by this name; image_arg recognises
  // an Image by the same table. It stays on the stack for the fields below and is popped after the
  // last.
  luaL_newmetatable(L, kImageType);
  lua_pushcfunction(L, bounded<image_index>);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, bounded<image_newindex>);
  lua_setfield(L, -2, "__newindex");
  lua_pushcfunction(L, image_gc);
  lua_setfield(L, -2, "__gc");
  lua_pushcfunction(L, bounded<image_tostring>);
  lua_setfield(L, -2, "__tostring");
  // Without it a script could reach __gc and free a frame twice.
  lua_pushstring(L, kImageType);
  lua_setfield(L, -2, "__metatable");
  lua_pop(L, 1);
  register_functions(L, {
                            {"rgb", bounded<f_rgb>},
                            {"mean", bounded<f_mean>},
                            {"content", bounded<f_content>},
                            {"scaled", bounded<f_scaled>},
                            {"crop", bounded<f_crop>},
                            {"blobs", bounded<f_blobs>},
                            {"find", bounded<f_find>},
                            {"save", bounded<f_save>},
                        });
}

uint64_t live_images() { return g_live_images.load(); }
uint64_t peak_live_images() { return g_peak_images.load(); }
// The peak restarts from the Images alive now and not from 0, so it does not start out below the
// live count.
void reset_peak_live_images() { g_peak_images = g_live_images.load(); }

}  // namespace varnel::bot::script
