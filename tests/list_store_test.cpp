// The list store's rules for who may change a list: hits that carry on
// across a replacement, names one file system would take for one file, the
// folder that removes only its own lists, and a failed save that leaves the
// lists in force as they were.
#include "control/list_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "guard/state.hpp"
#include "temp_folder.hpp"

namespace quelvane {
namespace {

namespace fs = std::filesystem;

State makeState() { return State("monitor", "127.0.0.1:24873", StartTime::now(), {"127.0.0.1"}, nullptr); }

const ListEntry* entryOf(const State& state, const std::string& name) {
  for (const ListEntry& e : state.lists()->entries()) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

TEST(ListStore, AReplacedListKeepsItsHitsAndItsNeighbours) {
  State state = makeState();
  ListStore store(state, {});
  ASSERT_EQ(store.put("ads", "a.example\n", ListStore::Origin::kApi).status, 200);
  ASSERT_EQ(store.put("other", "o.example\n", ListStore::Origin::kApi).status, 200);
  entryOf(state, "ads")->hits->fetch_add(5);
  const auto before = state.lists();

  ASSERT_EQ(store.put("ads", "b.example\nc.example\n", ListStore::Origin::kApi).status, 200);
  ASSERT_NE(entryOf(state, "ads"), nullptr);
  EXPECT_EQ(entryOf(state, "ads")->names->size(), 2u);
  EXPECT_EQ(entryOf(state, "ads")->hits->load(), 5u);
  EXPECT_EQ(entryOf(state, "other")->names, before->entries()[1].names)
      << "the other list is shared, not rebuilt";
  // The set seen before is untouched: a reader holding it judges the old list whole.
  ASSERT_EQ(before->entries().size(), 2u);
  EXPECT_EQ(before->entries()[0].names->size(), 1u);
}

TEST(ListStore, NamesAreCheckedBeforeAnythingChanges) {
  State state = makeState();
  ListStore store(state, {});
  ASSERT_EQ(store.put("Ads", "a.example\n", ListStore::Origin::kApi).status, 200);
  const struct {
    std::string name;
    int status;
  } cases[] = {{"ADS", 409},   {"ads", 409}, {"", 400},       {"..", 400},  {"a/b", 400},
               {"..\\x", 400}, {"con", 400}, {"Lpt9.x", 400}, {"aux", 400}, {std::string(65, 'x'), 400}};
  for (const auto& c : cases) {
    EXPECT_EQ(store.put(c.name, "x.example\n", ListStore::Origin::kApi).status, c.status) << c.name;
  }
  EXPECT_EQ(store.put(std::string(64, 'x'), "x.example\n", ListStore::Origin::kApi).status, 200);
  EXPECT_EQ(store.put("com10", "x.example\n", ListStore::Origin::kApi).status, 200);
  EXPECT_EQ(state.lists()->entries().size(), 3u);
}

TEST(ListStore, TheFolderRemovesOnlyItsOwnLists) {
  State state = makeState();
  ListStore store(state, {});
  ASSERT_EQ(store.put("shared", "f.example\n", ListStore::Origin::kFolder).status, 200);
  ASSERT_EQ(store.put("shared", "api.example\n", ListStore::Origin::kApi).status, 200);
  ASSERT_EQ(store.put("folder", "f.example\n", ListStore::Origin::kFolder).status, 200);

  EXPECT_EQ(store.remove("shared", ListStore::Origin::kFolder).status, 200);
  EXPECT_NE(entryOf(state, "shared"), nullptr) << "a list put over the API outlives its old file";
  EXPECT_EQ(store.remove("folder", ListStore::Origin::kFolder).status, 200);
  EXPECT_EQ(entryOf(state, "folder"), nullptr);
  EXPECT_EQ(store.remove("folder", ListStore::Origin::kApi).status, 404);
}

class KeptListStore : public testing_support::TempFolderTest {};

TEST_F(KeptListStore, AListThatCannotBeKeptIsNotPutInForce) {
  State state = makeState();
  const fs::path keep = dir_ / "policy.json.lists";
  ListStore store(state, testing_support::utf8Path(keep));
  ASSERT_EQ(store.put("ads", "a.example\n", ListStore::Origin::kApi).status, 200);
  EXPECT_EQ(testing_support::contentsOf(keep / "ads.txt"), "a.example\n");
  // The folder lists only what it holds; a list from the folder is not kept.
  ASSERT_EQ(store.put("dropped", "d.example\n", ListStore::Origin::kFolder).status, 200);
  EXPECT_FALSE(fs::exists(keep / "dropped.txt"));

  // A directory where the temporary file goes makes the save fail.
  fs::create_directories(keep / "ads.txt.tmp" / "blocker");
  const ListStore::Outcome refused = store.put("ads", "b.example\n", ListStore::Origin::kApi);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.error.rfind("list not saved: ", 0), 0u) << refused.error;
  EXPECT_EQ(entryOf(state, "ads")->names->size(), 1u);
  EXPECT_EQ(testing_support::contentsOf(keep / "ads.txt"), "a.example\n");

  // Read back by a new store, as at start.
  State restarted = makeState();
  ListStore again(restarted, testing_support::utf8Path(keep));
  const ListStore::Loaded loaded = again.loadKept();
  EXPECT_FALSE(loaded.failed);
  ASSERT_EQ(restarted.lists()->entries().size(), 1u);
  EXPECT_EQ(restarted.lists()->entries()[0].name, "ads");
}

}  // namespace
}  // namespace quelvane
