// The "@ui" lines a parent program reads on standard output.
#include "session/ui_event.h"

#include "session_fixture.h"

namespace varnel::client::session_test {
namespace {

TEST(UiEvent, PrintsOneCompactLineWithSortedKeysOnlyWhenEnabled) {
  std::string text;
  {
    StdoutCapture capture;
    ui_event(false, {{"ev", "stream"}, {"width", 1280}});
    // The keys go in as width, ev, h265, kbps and must come out as ev, h265, kbps, width. A null
    // value keeps its key. The exact comparison below also shows that the disabled call wrote
    // nothing.
    ui_event(true, {{"width", 1280}, {"ev", "stream"}, {"h265", false}, {"kbps", nullptr}});
    ui_event(true, {{"ev", "path"}, {"addr", "[::1]:47800"}});
    text = capture.text();
  }
  EXPECT_EQ(text,
            "@ui {\"ev\":\"stream\",\"h265\":false,\"kbps\":null,\"width\":1280}\n"
            "@ui {\"addr\":\"[::1]:47800\",\"ev\":\"path\"}\n");
}

}  // namespace
}  // namespace varnel::client::session_test
