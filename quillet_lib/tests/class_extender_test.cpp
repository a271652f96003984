/*
 * Checks when a class extender applies to a resource: by a shared class, by its owner plugin and
 * by the drive its scope names. The scope test seeds a fake store with parent links and compares
 * the pair that check_scope returns: whether the extender applies, and the root subject it found,
 * if any. Skips and unmatchable declarations surface as log events, so a capture has to exist
 * before the calls whose events a test counts.
 */
#include "quillet/store/class_extender.hpp"

#include <gtest/gtest.h>

#include "fake_store.hpp"
#include "log/capture.hpp"
#include "quillet/base/urls.hpp"

namespace quillet {
namespace {

// The library's own events (the store fake logs nothing).
struct Capture {
  logging::CaptureSink sink{"quillet_lib=trace"};
  std::vector<logging::CapturedLine> events() const { return sink.lines(); }
};

// A null parent leaves the property out, which makes the resource the top of its chain.
Resource in_parent(const char* subject, const char* parent) {
  Resource r(subject);
  if (parent) (void)r.set_unsafe(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(parent)));
  return r;
}

TEST(ClassExtender, ClassesAndPlugins) {
  ClassExtender ext = ClassExtenderBuilder{.name = "collection"}.classes({std::string(urls::COLLECTION_CLASS)}).build();
  Resource r("/c");
  Capture capture;
  EXPECT_FALSE(*ext.resource_has_extender(r));
  // A resource without any class is passed over silently; the skip event below needs one whose
  // classes differ from the declared ones.
  EXPECT_TRUE(capture.events().empty());
  (void)r.set_class(urls::COLLECTION_CLASS);
  EXPECT_TRUE(*ext.resource_has_extender(r));

  // The resource's class is compared in its canonical form and the extender's list as written:
  // "did:qd:cls" on the resource matches a declared "quillet:cls", but not a declared
  // "did:qd:cls".
  ClassExtender legacy{.classes = {"did:qd:cls"}};
  Resource member("/m");
  (void)member.set_class("did:qd:cls");
  EXPECT_FALSE(*legacy.resource_has_extender(member));
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, "class extender skipped: no class in common");
  EXPECT_EQ(capture.events()[0].field("declares"), R"(["did:qd:cls"])");
  ClassExtender canonical{.classes = {"quillet:cls"}};
  EXPECT_TRUE(*canonical.resource_has_extender(member));

  Resource plugin("/p");
  (void)plugin.set_class(urls::PLUGIN_CLASS);
  // The class matches in both checks; an extender with an owner plugin still may not extend a
  // plugin resource.
  ClassExtender owned{.classes = {std::string(urls::PLUGIN_CLASS)}, .owner_plugin = "x"};
  EXPECT_FALSE(owned.can_extend(plugin));
  owned.owner_plugin.reset();
  EXPECT_TRUE(owned.can_extend(plugin));
}

TEST(ClassExtender, ScopeWalksToTheDrive) {
  testing::FakeStore store;
  store.put(in_parent("/drive", nullptr));
  store.put(in_parent("/drive/a", "/drive"));
  store.put(in_parent("/other", nullptr));
  Resource deep = in_parent("/drive/a/b", "/drive/a");
  Resource elsewhere = in_parent("/x", "/other");

  ClassExtender unscoped;
  EXPECT_EQ(*unscoped.check_scope(deep, std::nullopt, store), std::make_pair(true, std::optional<std::string>()));
  // Blanks around the scope and its query part do not count: this one compares as
  // "internal:/drive".
  ClassExtender scoped{.scope = " internal:/drive?x=1 "};
  EXPECT_EQ(*scoped.check_scope(store.get_resource(Subject::from_raw("/drive")).value(), std::nullopt, store),
            std::make_pair(true, std::optional<std::string>("internal:/drive")));
  // The resource asked about is not in the store itself; only its ancestors /drive/a and /drive
  // are looked up there.
  EXPECT_EQ(*scoped.check_scope(deep, std::nullopt, store),
            std::make_pair(true, std::optional<std::string>("internal:/drive")));
  Capture capture;
  EXPECT_EQ(*scoped.check_scope(elsewhere, std::nullopt, store),
            std::make_pair(false, std::optional<std::string>("internal:/other")));
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, "class extender skipped: resource is in a different drive");
  EXPECT_EQ(capture.events()[0].field("resource_root"), "internal:/other");
  // A resource that has no parent and is not the drive yields no root at all, unlike /other above,
  // which was reached as a parent.
  EXPECT_EQ(*scoped.check_scope(in_parent("/lonely", nullptr), std::nullopt, store),
            std::make_pair(false, std::optional<std::string>()));
  // A known root is used without walking again.
  int calls = store.get_calls;
  EXPECT_TRUE(scoped.check_scope(deep, "internal:/drive", store)->first);
  EXPECT_EQ(store.get_calls, calls);

  // Cyclic chains end instead of looping; the root is the last subject before the repeat.
  store.put(in_parent("/l1", "/l2"));
  store.put(in_parent("/l2", "/l1"));
  // From /l1 the walk reaches /l2, whose parent /l1 was already seen, so /l2 is reported and does
  // not match the scope.
  EXPECT_EQ(*scoped.check_scope(store.get_resource(Subject::from_raw("/l1")).value(), std::nullopt, store),
            std::make_pair(false, std::optional<std::string>("internal:/l2")));
}

TEST(ClassExtender, WarnsAboutClassesDeclaredByUrl) {
  Capture capture;
  // Of these three only the first is reported; the advice turns its did:qd:abc part into
  // quillet:abc.
  ClassExtender ext{.name = "x", .classes = {"https://node/did:qd:abc", "quillet:fine", std::string(urls::COLLECTION_CLASS)}};
  ext.warn_about_unmatchable_classes();
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].level, logging::Level::warn);
  EXPECT_EQ(capture.events()[0].message,
            "class extender declares a class by URL, not by subject — it will never match. Use the bare identifier "
            "instead: quillet:abc");
}

}  // namespace
}  // namespace quillet
