// The viewer page as a person sees it: screenshots of its toolbar during a live session and
// of the message when the session ends, and its buttons doing what they say, with the real
// agent, coturn, the local service and Chromium in a private network. One world for the suite.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "rig/viewer_world_suite.h"

namespace tovrin::cli {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A screenshot as RGBA rows, through libpng's simple reader.
struct Shot {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;

  std::vector<int> At(int x, int y) const {
    const unsigned char* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2]};
  }
  // Distinct colours in a rectangle: text, icons and edges make many, an empty bar one.
  size_t Colours(int left, int top, int right, int bottom) const {
    std::set<int> seen;
    for (int y = top; y < bottom; ++y) {
      for (int x = left; x < right; ++x) {
        auto c = At(x, y);
        seen.insert(c[0] << 16 | c[1] << 8 | c[2]);
      }
    }
    return seen.size();
  }
};

Shot readPNG(const std::string& path) {
  Shot shot;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return shot;
  image.format = PNG_FORMAT_RGBA;
  shot.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, shot.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return {};
  }
  shot.width = static_cast<int>(image.width);
  shot.height = static_cast<int>(image.height);
  return shot;
}

class ViewerPageEndToEndTest : public rig::ViewerWorldSuite {
 protected:
  void SetUp() override {
    rig::ViewerWorldSuite::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(world->Drive({{"cmd", "viewport"}, {"width", 1280}, {"height", 800}}),
              json({{"ok", true}}));
  }

  json value(const std::string& expr) { return world->Eval(expr).value("value", json()); }
  std::string text(const std::string& id) {
    return value("document.getElementById('" + id + "').textContent").get<std::string>();
  }
  // A real click, with the browser's mouse, in the middle of an element.
  void click(const std::string& selector) {
    json at = value("(r => [r.left + r.width / 2, r.top + r.height / 2])(document.querySelector(" +
                    json(selector).dump() + ").getBoundingClientRect())");
    ASSERT_TRUE(at.is_array() && at.size() == 2) << selector << ": " << at;
    for (const char* action : {"move", "down", "up"}) {
      ASSERT_EQ(world->Drive({{"cmd", "mouse"},
                              {"action", action},
                              {"x", at[0]},
                              {"y", at[1]},
                              {"button", "left"}}),
                json({{"ok", true}}));
    }
  }
  // The box of an element, [left, top, right, bottom] in whole CSS pixels.
  std::vector<int> box(const std::string& id) {
    json b = value(
        "(r => [r.left, r.top, r.right, r.bottom].map(Math.round))"
        "(document.getElementById('" +
        id + "').getBoundingClientRect())");
    return b.is_array() ? b.get<std::vector<int>>() : std::vector<int>{};
  }
  Shot screenshot(const std::string& name) {
    std::string path = dir_ / (name + ".png");
    EXPECT_EQ(world->Drive({{"cmd", "screenshot"}, {"path", path}}), json({{"ok", true}}));
    return readPNG(path);
  }

  rig::TempDir dir_;
};

TEST_F(ViewerPageEndToEndTest, TheToolbarShowsTheLiveSessionAndItsButtonsDoWhatTheySay) {
  ASSERT_TRUE(world->OpenViewer()) << world->AgentLog();
  ASSERT_TRUE(world->Until("window.tovrinViewer.stats().then(s => s.framesDecoded > 0)", 20s));
  ASSERT_TRUE(world->Until("window.tovrinViewer.presented.count > 0", 10s));

  // The toolbar: the computer's name, the state, and every control with its label.
  EXPECT_EQ(text("status"), "Connected");
  EXPECT_EQ(value("document.querySelector('.name').textContent"), "Test Desktop");
  EXPECT_EQ(value("[...document.querySelectorAll('#bar button')].filter(b => b.offsetParent)"
                  ".map(b => b.textContent.replace(/\\s+/g, ' ').trim())"),
            json({"Fit", "Fill", "100%", "Match this window", "Quality: Auto", "Send a file",
                  "Get a file from this computer", "Statistics", "Get clipboard", "Full screen",
                  "Disconnect"}));
  auto bar = box("bar");
  ASSERT_EQ(bar, std::vector<int>({0, 0, 1280, 44}));

  // The screenshot shows the bar, drawn, above the computer's green screen (once the
  // compositor has a frame of the video).
  Shot live;
  EXPECT_TRUE(rig::Eventually([&] {
    live = screenshot("live");
    return live.width == 1280 && rig::NearColour(live.At(200, 300), {0, 255, 0});
  })) << (live.width ? json(live.At(200, 300)).dump() : "no screenshot");
  ASSERT_EQ(live.width, 1280);
  ASSERT_EQ(live.height, 800);
  EXPECT_GT(live.Colours(0, 0, 1280, 44), 20u) << "the toolbar is blank";
  EXPECT_TRUE(rig::NearColour(live.At(1270, 2), {23, 26, 32}, 12)) << json(live.At(1270, 2)).dump();

  // Fit shows the whole 1280x720 screen below the bar; Fill covers the stage; 100% shows
  // it pixel for pixel.
  auto stage = box("stage");
  ASSERT_EQ(stage, std::vector<int>({0, 44, 1280, 800}));
  auto fit = box("screen");
  EXPECT_TRUE(fit[0] >= 0 && fit[1] >= 44 && fit[2] <= 1280 && fit[3] <= 800 &&
              (fit[2] - fit[0] == 1280 || fit[3] - fit[1] == 756))
      << json(fit).dump();
  click("[data-fit=\"Fill\"]");
  auto fill = box("screen");
  EXPECT_TRUE(fill[0] <= 0 && fill[1] <= 44 && fill[2] >= 1280 && fill[3] >= 800 &&
              (fill[2] - fill[0] == 1280 || fill[3] - fill[1] == 756))
      << json(fill).dump();
  EXPECT_NE(fill, fit);
  click("[data-fit=\"100%\"]");
  auto full = box("screen");
  EXPECT_EQ(full[2] - full[0], 1280) << json(full).dump();
  EXPECT_EQ(full[3] - full[1], 720) << json(full).dump();
  click("[data-fit=\"Fit\"]");
  EXPECT_EQ(box("screen"), fit);

  // Statistics: this browser's figures of the stream, and what the computer reported.
  click("#stats");
  std::string figures =
      "[...document.querySelectorAll('#stats-browser dt, #stats-host dt')]"
      ".map(dt => dt.textContent + ': ' + dt.nextElementSibling.textContent)";
  EXPECT_TRUE(
      world->Until("(f => f.includes('Resolution: 1280 × 720') && "
                   "f.some(l => /^Frame rate: \\d+ fps$/.test(l)) && "
                   "f.some(l => /^Bitrate: [\\d.]+ [kM]bit\\/s$/.test(l)) && "
                   "f.some(l => /^Round trip: \\d+ ms$/.test(l)) && "
                   "f.some(l => l.startsWith('Quality: auto')))(" +
                       figures + ")",
                   15s))
      << value(figures);
  click("#stats");
  EXPECT_EQ(value("document.getElementById('stats-panel').hidden"), true);

  // Xvfb cannot change its size: asked to match the window, the page says so.
  click("#match");
  EXPECT_TRUE(world->Until("!document.getElementById('banner').hidden", 10s));
  EXPECT_EQ(text("banner-text"),
            "This computer's display can't be resized, so it is shown at its own size.");

  // Disconnect ends the session on both sides and says so.
  click("#disconnect");
  EXPECT_TRUE(world->Until("window.tovrinViewer.state === 'ended'", 10s));
  EXPECT_EQ(world->Eval("JSON.stringify(window.tovrinViewer.ended)").value("value", ""),
            R"({"type":"session.viewerStopped","reason":"stopped"})");
  EXPECT_EQ(text("notice-title"), "Disconnected");
  EXPECT_EQ(text("notice-text"), "You disconnected.");
  EXPECT_EQ(value("document.getElementById('reconnect').hidden"), false);
  EXPECT_TRUE(rig::Eventually([&] {
    return world->Command({"status"}).out.find("is viewing") == std::string::npos;
  })) << world->Command({"status"}).out;

  // The message is on the screenshot, in its card over the darkened page.
  Shot ended = screenshot("ended");
  auto card = value(
                  "(r => [r.left, r.top, r.right, r.bottom].map(Math.round))"
                  "(document.querySelector('.notice .card').getBoundingClientRect())")
                  .get<std::vector<int>>();
  ASSERT_EQ(card.size(), 4u);
  EXPECT_GT(ended.Colours(card[0], card[1], card[2], card[3]), 20u) << "the message is blank";
  EXPECT_TRUE(
      rig::NearColour(ended.At(card[0] + 6, card[1] + (card[3] - card[1]) / 2), {23, 26, 32}, 12))
      << json(ended.At(card[0] + 6, card[1] + (card[3] - card[1]) / 2)).dump();
  EXPECT_GT(ended.Colours(0, 0, 1280, 44), 10u) << "the toolbar is blank";
}

TEST_F(ViewerPageEndToEndTest, APauseAtTheComputerIsToldAndConnectAgainComesBackLive) {
  ASSERT_TRUE(world->OpenViewer()) << world->AgentLog();
  world->Command({"pause"});
  EXPECT_TRUE(world->Until("window.tovrinViewer.state === 'ended'", 20s));
  EXPECT_EQ(text("status"), "Disconnected");
  EXPECT_EQ(text("notice-title"), "Remote access is paused");
  EXPECT_EQ(text("notice-text"),
            "Remote access is paused on this computer. It shares nothing until someone there "
            "resumes it.");
  Shot paused = screenshot("paused");
  EXPECT_GT(paused.Colours(0, 44, 1280, 800), 20u) << "the message is blank";

  world->Command({"resume"});
  ASSERT_TRUE(rig::Eventually([&] {
    return world->Command({"status"}).out.find("Reachable from your browser") != std::string::npos;
  }));
  click("#reconnect");
  EXPECT_TRUE(world->Until("!!window.tovrinViewer && window.tovrinViewer.state === 'live'", 30s))
      << world->AgentLog();
  world->Command({"disconnect"});
  EXPECT_TRUE(world->Until("window.tovrinViewer.state === 'ended'", 20s));
  EXPECT_EQ(text("notice-title"), "Ended at the computer");
}

}  // namespace
}  // namespace tovrin::cli
