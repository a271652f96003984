// Players' projects: the folder rules, the game.toml line rules, projects in
// the store, and writing them out into the cache without following links.
#include <set>

#include <gtest/gtest.h>

#include "joviad/store/store.hpp"
#include "json/write.hpp"
#include "log/capture.hpp"
#include "quillet/base/urls.hpp"
#include "test_support/temp_dir.hpp"

namespace joviad::store {
namespace {

namespace fs = std::filesystem;
using test_support::read_all;
using test_support::TempDir;

TEST(ProjectFolder, KeptFilesAndLimits) {
  TempDir dir;
  const fs::path root = dir / "p";
  dir.write("p/main.LUA", "print(1)");
  dir.write("p/.secret.lua", "x");
  dir.write("p/.git/x.lua", "x");
  dir.write("p/image.png", std::string(600'000, 'x'));  // other kinds count toward no limit
  dir.write("p/README", "x");
  dir.write("p/src/util.luau", "return {}");
  dir.write("outside.lua", "secret");
  fs::create_symlink(dir / "outside.lua", root / "linked.lua");
  fs::create_directory_symlink(dir.path(), root / "up");
  auto files = projects::read_folder(root);
  ASSERT_TRUE(files) << files.error().text;
  EXPECT_EQ(*files, (projects::Files{{"main.LUA", "print(1)"}, {"src/util.luau", "return {}"}}));

  dir.write("p/big.md", std::string(524'288, 'a'));
  EXPECT_TRUE(projects::read_folder(root));
  dir.write("p/big.md", std::string(524'289, 'a'));
  auto over = projects::read_folder(root);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, (root / "big.md").string() + " is over 512 KB");
  fs::remove(root / "big.md");

  for (int i = 0; i < 398; ++i) dir.write("p/many/" + std::to_string(i) + ".txt", "x");
  EXPECT_TRUE(projects::read_folder(root));  // 400 files
  dir.write("p/many/one-more.txt", "x");
  auto many = projects::read_folder(root);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().text, root.string() + " holds more code than a project keeps");
  fs::remove_all(root / "many");

  dir.write("p/bad.txt", "\xff\xfe");
  EXPECT_FALSE(projects::read_folder(root));
  fs::remove(root / "bad.txt");

  // Two names that are not UTF-8 would read as one key and one file would
  // be lost; a control character could never be written out again. Both
  // are refused by name; other kinds of files may have any name.
  struct Named {
    std::vector<std::string> files;
    std::string error;
  };
  const Named names[] = {
      {{"\xff.md", "\xfe.md"}, "p/\uFFFD.md: the name is not UTF-8 text"},
      {{"\xff/x.md"}, "p/\uFFFD/x.md: the name is not UTF-8 text"},
      {{"a\x01.lua"}, "p/a\x01.lua: the name holds a control character"},
  };
  dir.write("p/\xff.png", "x");
  ASSERT_TRUE(projects::read_folder(root));
  for (const auto& c : names) {
    for (const auto& name : c.files) dir.write("p/" + name, "x");
    auto refused = projects::read_folder(root);
    ASSERT_FALSE(refused) << c.error;
    EXPECT_TRUE(refused.error().text.ends_with(c.error)) << refused.error().text;
    for (const auto& name : c.files) fs::remove_all(root / fs::path(name).begin()->string());
  }
}

TEST(ProjectFolder, GameTomlLineRules) {
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"id = \"my-game_2\"\n", "my-game_2"},
      {"name = 1\r\n  id=  \"\"x\"\"  \r\n", "x"},
      {"[package]\nid = \"a\" # note\n", "a\" # note"},
      {"id = 'a'\n", "'a'"},
      {"ids = 1\n", std::nullopt},
      {"title = \"a = b\"\nid = \"one\"\nid = \"two\"", "one"},
  };
  for (const auto& c : cases) EXPECT_EQ(projects::toml_value(c.text, "id"), c.id) << c.text;
  EXPECT_EQ(projects::toml_value("title = \"a = b\"", "title"), "a = b");

  EXPECT_EQ(projects::set_toml("title = \"T\"\r\nid = \"a\"\r\nid = \"b\"", "id", "new"),
            "title = \"T\"\nid = \"new\"\nid = \"b\"\n");
  EXPECT_EQ(projects::set_toml("x = 1\n", "id", "a"), "id = \"a\"\nx = 1\n");
  // What is written reads back as it was, and writing it again changes
  // nothing, stray carriage returns included.
  for (std::string_view text : {"", "x = 1\r\r\n", "title = \"old\"\r\nid = \"a\"\n", "a\rb = 2\r"}) {
    for (std::string_view value : {"", "  Kart  ", "a = b", "\u00dcber \u2713", "it's", "#1"}) {
      auto once = projects::set_toml(text, "title", value);
      ASSERT_TRUE(once) << once.error().text;
      EXPECT_EQ(projects::toml_value(*once, "title"), value) << *once;
      EXPECT_EQ(projects::set_toml(*once, "title", value).value_or("refused"), *once);
    }
  }
  // The reading rule knows no escapes: a value that would need one is
  // refused rather than written to read back as something else.
  for (std::string_view value : {"say \"hi\"", "C:\\games", "two\nlines", "tab\t", "\r"}) {
    auto refused = projects::set_toml("", "title", value);
    ASSERT_FALSE(refused) << value;
    EXPECT_EQ(refused.error().text, "game.toml cannot hold the title " + json::quoted(value) +
                                        ": quotation marks, backslashes and control characters would not read back");
  }

  struct Identity {
    std::string toml;
    std::string expected;  // "id|title" or the error
  };
  const Identity identities[] = {
      {"id = \"my-game_2\"", "my-game_2|my-game_2"},
      {"id = \"a\"\ntitle = \"\"", "a|"},
      {"id = \"a b\"", "game.toml needs an id (letters, digits, - and _)"},
      {"id = \"\"", "game.toml needs an id (letters, digits, - and _)"},
      {"id = \"" + std::string(65, 'a') + "\"", "game.toml needs an id (letters, digits, - and _)"},
  };
  for (const auto& c : identities) {
    auto got = projects::identity({{"game.toml", c.toml}});
    EXPECT_EQ(got ? got->id + "|" + got->title : got.error().text, c.expected) << c.toml;
  }
  EXPECT_EQ(projects::identity({{"src/game.toml", "id = \"a\""}}).error().text, "A project needs a game.toml");

  for (std::string_view path : {"../x.lua", "/tmp/x.lua", "./x.lua", "", "a/../x.lua"})
    EXPECT_FALSE(projects::is_plain(path)) << path;
  for (std::string_view path : {"src/x.lua", "src//x.lua", "src/./x.lua"}) EXPECT_TRUE(projects::is_plain(path)) << path;
}

TEST(ProjectFolder, OwnersNeverShareACacheFolder) {
  const auto dotted = projects::owner_folder("cloud:a.b");
  const auto dashed = projects::owner_folder("cloud:a-b");
  EXPECT_NE(dotted, dashed);
  EXPECT_TRUE(dotted.starts_with("cloud-a-b-")) << dotted;
  EXPECT_TRUE(dashed.starts_with("cloud-a-b-")) << dashed;
  EXPECT_EQ(projects::owner_folder("../.."), projects::owner_folder("../.."));
  EXPECT_EQ(projects::owner_folder("../..").find('.'), std::string::npos);
  EXPECT_LE(projects::owner_folder(std::string(500, 'x')).size(), 80u);
}

class ProjectStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(dir_ / "store");
    ASSERT_TRUE(opened) << opened.error().text;
    store_.emplace(std::move(*opened));
  }
  Store& store() { return *store_; }
  // Writes a project folder with a game.toml and the given files.
  fs::path folder(const std::string& name, const std::string& toml, const projects::Files& files = {}) {
    dir_.write(name + "/game.toml", toml);
    for (const auto& [path, text] : files) dir_.write(name + "/" + path, text);
    return dir_ / name;
  }
  std::string drive_for(const std::string& owner) {
    auto made = store().db->create_resource(::quillet::urls::DRIVE_CLASS, store().drive, owner + "'s");
    EXPECT_TRUE(made);
    return *made;
  }

  TempDir dir_;
  std::optional<Store> store_;
};

TEST_F(ProjectStore, SavingAFolderKeepsOneResourcePerFile) {
  auto path = folder("racer", "id = \"racer\"\ntitle = \"Racer\"\n", {{"main.luau", "go()"}, {"notes.md", "n"}});
  auto first = store().save_project("ann", path);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->first.id, "racer");
  EXPECT_EQ(first->first.title, "Racer");
  EXPECT_EQ(first->second, 3u);
  auto again = store().save_project("ann", path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second, 0u);
  EXPECT_EQ(again->first.subject, first->first.subject);

  // A deleted file is marked, a returning one revived, a new title written.
  fs::remove(path / "notes.md");
  folder("racer", "id = \"racer\"\ntitle = \"Racer 2\"\n");
  auto removed = store().save_project("ann", path);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->second, 2u);  // game.toml and notes.md
  EXPECT_EQ(removed->first.title, "Racer 2");
  EXPECT_EQ(store().texts_of(first->first.subject)->count("notes.md"), 0u);
  folder("racer", "id = \"racer\"\ntitle = \"Racer 2\"\n", {{"notes.md", "n"}});
  EXPECT_EQ(store().save_project("ann", path)->second, 1u);
  EXPECT_EQ(store().texts_of(first->first.subject)->at("notes.md"), "n");
  auto resource = store().db->get_resource(::quillet::Subject::from_raw(first->first.subject));
  ASSERT_TRUE(resource);
  EXPECT_EQ(projects::text_of(*resource, std::string(::quillet::urls::VOCABULARY_ORIGIN) + "/properties/name"), "Racer");

  // Another owner's project of the same id is a project of its own, and a
  // linked owner's new projects go to the linked drive.
  const std::string bobs = drive_for("bob");
  store().linked["bob"] = bobs;
  auto bob = store().save_project("bob", path);
  ASSERT_TRUE(bob);
  EXPECT_NE(bob->first.subject, first->first.subject);
  EXPECT_EQ(store().projects("ann")->size(), 1u);
  ASSERT_EQ(store().projects("bob")->size(), 1u);
  EXPECT_EQ(store().db->get_children(bobs, ns::GAME_PROJECT).size(), 1u);
}

TEST_F(ProjectStore, WritingOutMirrorsTheStoredFiles) {
  auto path = folder("racer", "id = \"racer\"\n", {{"main.luau", "go()"}, {"src/car.luau", "car"}});
  auto saved = store().save_project("ann", path);
  ASSERT_TRUE(saved);
  const fs::path cache = dir_ / "cache";
  const fs::path below = fs::path(projects::owner_folder("ann")) / "racer";
  auto written = store().write_project("ann", "racer", cache, below);
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(*written, 3u);
  EXPECT_EQ(read_all(cache / below / "src/car.luau"), "car");
  EXPECT_EQ(*store().write_project("ann", "racer", cache, below), 0u);

  // A file name of 255 bytes, the longest a folder takes, is written out
  // and read back unchanged.
  const std::string longest = std::string(250, 'n') + ".luau";
  dir_.write("racer/" + longest, "long()");
  ASSERT_EQ(store().save_project("ann", path)->second, 1u);
  auto long_written = store().write_project("ann", "racer", cache, below);
  ASSERT_TRUE(long_written) << long_written.error().text;
  EXPECT_EQ(*long_written, 1u);
  EXPECT_EQ(read_all(cache / below / longest), "long()");
  EXPECT_EQ(store().save_project("ann", cache / below)->second, 0u);
  for (const auto& left : fs::directory_iterator(cache / below))
    EXPECT_FALSE(left.path().filename().string().starts_with(".joviad-tmp")) << left.path();

  // A stray file goes; a stored path outside the folder is never written.
  dir_.write("cache/" + below.string() + "/stray.lua", "x");
  auto project = store().project_resource("ann", "racer");
  ASSERT_TRUE(project);
  ASSERT_TRUE(store().db->create_resource(ns::PROJECT_FILE, project->subject().to_string(), "up",
                                          {{std::string(ns::PATH), ::quillet::Value::string("../escape.lua")},
                                           {std::string(ns::TEXT), ::quillet::Value::string("x")}}));
  logging::CaptureSink capture;
  EXPECT_EQ(*store().write_project("ann", "racer", cache, below), 1u);
  EXPECT_FALSE(fs::exists(cache / below / "stray.lua"));
  EXPECT_FALSE(fs::exists(cache / projects::owner_folder("ann") / "escape.lua"));
  ASSERT_EQ(capture.find("project file outside its folder skipped").size(), 1u);
  EXPECT_EQ(capture.find("project file outside its folder skipped")[0].field("path"), "../escape.lua");
  EXPECT_EQ(store().write_project("ann", "kart", cache, below).error().text, "ann has no project kart");
}

// Stored paths arrive by sync and may hold any text. The kernel reads a
// name up to its first NUL, so "..\0" would be the parent: every such path
// is skipped with a warning naming the project, and nothing appears
// outside the project's folder, or inside it under a name cut short.
TEST_F(ProjectStore, AStoredPathWithAControlByteIsNeverWritten) {
  using namespace std::string_literals;
  auto path = folder("racer", "id = \"racer\"\n", {{"go.lua", "go()"}});
  ASSERT_TRUE(store().save_project("ann", path));
  // Four folders above the project folder are still the test's own.
  const fs::path cache = dir_ / "a/b/cache";
  const fs::path below = fs::path(projects::owner_folder("ann")) / "racer";
  const std::string hostile[] = {
      "..\0/..\0/..\0/..\0/escaped.lua"s, "src/..\0/..\0/..\0/..\0/escaped.lua"s, ".\0/escaped.lua"s,
      "a\0b.lua"s, "go.lua\0.txt"s, "src/\x01.lua"s, "line\n.lua"s, "..\0"s,
  };
  auto project = store().project_resource("ann", "racer");
  ASSERT_TRUE(project);
  for (std::size_t i = 0; i < std::size(hostile); ++i)
    ASSERT_TRUE(store().db->create_resource(ns::PROJECT_FILE, project->subject().to_string(), "f" + std::to_string(i),
                                            {{std::string(ns::PATH), ::quillet::Value::string(hostile[i])},
                                             {std::string(ns::TEXT), ::quillet::Value::string("pwned")}}));
  ASSERT_TRUE(store().db->create_resource(ns::PROJECT_FILE, project->subject().to_string(), "plain",
                                          {{std::string(ns::PATH), ::quillet::Value::string("..%00/x.lua")},
                                           {std::string(ns::TEXT), ::quillet::Value::string("x")}}));
  logging::CaptureSink capture;
  auto written = store().write_project("ann", "racer", cache, below);
  ASSERT_TRUE(written) << written.error().text;
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    const auto relative = entry.path().lexically_relative(dir_.path()).string();
    if (!relative.starts_with("store") && entry.is_regular_file()) found.insert(relative + "=" + read_all(entry.path()));
  }
  const std::string inside = "a/b/cache/" + below.string() + "/";
  EXPECT_EQ(found, (std::set<std::string>{"racer/game.toml=id = \"racer\"\n", "racer/go.lua=go()",
                                          inside + "game.toml=id = \"racer\"\n", inside + "go.lua=go()",
                                          inside + "..%00/x.lua=x"}));
  auto skipped = capture.find("project file outside its folder skipped");
  ASSERT_EQ(skipped.size(), std::size(hostile));
  for (const auto& warning : skipped) EXPECT_EQ(warning.field("project"), "racer");
}

// A text the store could read by its looks (a list, a list of links) reads
// back exactly as it was saved, and so is written out and saved unchanged.
TEST_F(ProjectStore, FileTextsReadBackAsSaved) {
  const projects::Files files = {{"empty.json", "[]"}, {"list.json", "[\"a\"]"}, {"links.json", "[\"https://x/a\", \"b\"]"},
                                 {"plain.lua", "true"}};
  auto path = folder("racer", "id = \"racer\"\n", files);
  auto saved = store().save_project("ann", path);
  ASSERT_TRUE(saved) << saved.error().text;
  auto texts = store().texts_of(saved->first.subject);
  ASSERT_TRUE(texts);
  for (const auto& [name, text] : files) EXPECT_EQ(texts->at(name), text) << name;
  const fs::path cache = dir_ / "cache";
  ASSERT_TRUE(store().write_project("ann", "racer", cache, "out"));
  for (const auto& [name, text] : files) EXPECT_EQ(read_all(cache / "out" / name), text) << name;
  EXPECT_EQ(store().save_project("ann", path)->second, 0u);
}

TEST_F(ProjectStore, ACacheWriteNeverFollowsALink) {
  auto path = folder("racer", "id = \"racer\"\n", {{"src/main.luau", "go()"}});
  ASSERT_TRUE(store().save_project("ann", path));
  const fs::path cache = dir_ / "cache";
  const fs::path owner = projects::owner_folder("ann");
  fs::create_directories(cache);
  fs::create_directories(dir_ / "elsewhere");
  struct Case {
    fs::path link;    // where the link is made, below the cache
    fs::path target;  // where it points
  };
  const Case cases[] = {
      {owner, dir_ / "elsewhere"},                   // the owner's folder
      {owner / "racer", dir_ / "elsewhere"},         // the project folder
      {owner / "racer" / "src", dir_ / "elsewhere"},  // a folder inside it
  };
  for (const auto& c : cases) {
    fs::remove_all(cache);
    fs::create_directories((cache / c.link).parent_path());
    fs::create_directory_symlink(c.target, cache / c.link);
    auto written = store().write_project("ann", "racer", cache, owner / "racer");
    ASSERT_FALSE(written) << c.link;
    EXPECT_NE(written.error().text.find("passes through a symbolic link"), std::string::npos) << written.error().text;
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere")) << c.link;
  }
  // A link in the file's own place is replaced, not written through.
  fs::remove_all(cache);
  dir_.write("elsewhere/target.luau", "keep");
  fs::create_directories(cache / owner / "racer" / "src");
  fs::create_symlink(dir_ / "elsewhere" / "target.luau", cache / owner / "racer" / "src" / "main.luau");
  ASSERT_TRUE(store().write_project("ann", "racer", cache, owner / "racer"));
  EXPECT_EQ(read_all(dir_ / "elsewhere" / "target.luau"), "keep");
  EXPECT_FALSE(fs::is_symlink(cache / owner / "racer" / "src" / "main.luau"));
}

TEST_F(ProjectStore, AModIsFilledOnceFromItsBase) {
  // A mod project as another host or the hub would leave it: no files yet.
  ASSERT_TRUE(store().db->create_resource(ns::GAME_PROJECT, store().drive, "My Racer",
                                          {{std::string(ns::OWNER), ::quillet::Value::string("ann")},
                                           {std::string(ns::PROJECT_ID), ::quillet::Value::string("my-racer")},
                                           {std::string(ns::PROJECT_TITLE), ::quillet::Value::string("My Racer")},
                                           {std::string(ns::PROJECT_BASE), ::quillet::Value::string("racer")}}));
  auto base = folder("racer", "# the racer\nid = \"racer\"\ntitle = \"Racer\"\n", {{"main.luau", "go()"}});
  auto filled = store().fill_mod("ann", "my-racer", base);
  ASSERT_TRUE(filled) << filled.error().text;
  EXPECT_EQ(*filled, 2u);
  auto project = store().projects("ann");
  ASSERT_TRUE(project);
  ASSERT_EQ(project->size(), 1u);
  EXPECT_EQ(project->at(0).base, "racer");
  EXPECT_EQ(store().texts_of(project->at(0).subject)->at("game.toml"),
            "# the racer\nid = \"my-racer\"\ntitle = \"My Racer\"\n");
  EXPECT_EQ(*store().fill_mod("ann", "my-racer", base), 0u);
  EXPECT_EQ(store().fill_mod("ann", "my-racer", dir_ / "missing").value_or(9), 0u);  // has files: untouched
  EXPECT_EQ(store().fill_mod("bob", "my-racer", base).error().text, "bob has no project my-racer");
}

}  // namespace
}  // namespace joviad::store
