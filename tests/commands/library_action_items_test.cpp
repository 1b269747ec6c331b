// The action item commands through the harness: exact answers, the three-state partial
// update, the state flip, the lists and their filter, and the store's refusals.
#include "library_fixture.hpp"

using namespace tw;

namespace {

using test::LibraryHarness;

TEST(LibraryActionItems, CreateAnswersTheNewItemWithTheKeysInOrderAndNulls) {
  LibraryHarness h;
  auto m = h.meeting("M");
  auto item = h.ok("create_action_item", {{"meetingId", m}, {"text", "Write it"}, {"owner", nullptr}});
  ASSERT_TRUE(item.is_object());
  EXPECT_EQ(item["createdAt"], item["updatedAt"]);
  auto id = item["id"].get<int64_t>();
  auto uuid = item["uuid"].get<std::string>();
  EXPECT_EQ(uuid.size(), 36u);
  h.exec(fmt::format("UPDATE action_items SET created_at = '2024-03-02 10:00:00', "
                     "updated_at = '2024-03-02 10:00:00' WHERE id = {}",
                     id));
  ASSERT_TRUE(h.call("toggle_action_item", {{"actionItemId", id}}));
  auto back = h.call("toggle_action_item", {{"actionItemId", id}});
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, fmt::format(R"({{"id":{},"uuid":"{}","meetingId":{},"text":"Write it","owner":null,"dueDate":null,)"
                        R"("status":"open","createdAt":"2024-03-02 10:00:00","updatedAt":"{}"}})",
                        id, uuid, m, *h.text(fmt::format("SELECT updated_at FROM action_items WHERE id = {}", id))));

  auto empty = h.ok("create_action_item", {{"meetingId", m}, {"text", ""}, {"owner", ""}, {"dueDate", "Friday"}});
  EXPECT_EQ(empty["text"], "");
  EXPECT_EQ(empty["owner"], "");  // an empty owner is stored, not NULL
  EXPECT_EQ(empty["dueDate"], "Friday");
  EXPECT_EQ(empty["status"], "open");
  EXPECT_FALSE(empty.contains("meetingTitle"));

  EXPECT_EQ(h.err("create_action_item", {{"meetingId", 999}, {"text", "orphan"}}),
            "Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM action_items"), 2);
  EXPECT_EQ(h.err("create_action_item", {{"meetingId", m}, {"text", nullptr}}),
            "invalid args `text` for command `create_action_item`: invalid type: null, expected a string");
}

TEST(LibraryActionItems, PartialUpdateTellsAbsentNullAndValueApart) {
  LibraryHarness h;
  auto m = h.meeting("M");
  struct Case {
    const char* name;
    nlohmann::json fields;
    nlohmann::json text, owner, due;
    bool stamped;
  };
  const Case cases[] = {
      {"nothing given", nlohmann::json::object(), "t", "o", "d", false},
      {"text null keeps it", {{"text", nullptr}}, "t", "o", "d", false},
      {"text set", {{"text", "new"}}, "new", "o", "d", true},
      {"text set empty", {{"text", ""}}, "", "o", "d", true},
      {"owner null clears", {{"owner", nullptr}}, "t", nullptr, "d", true},
      {"owner set", {{"owner", "Bo"}}, "t", "Bo", "d", true},
      {"due null clears", {{"dueDate", nullptr}}, "t", "o", nullptr, true},
      {"due set empty", {{"dueDate", ""}}, "t", "o", "", true},
      {"all three", {{"text", "x"}, {"owner", nullptr}, {"dueDate", "Mon"}}, "x", nullptr, "Mon", true},
  };
  for (const auto& c : cases) {
    auto item = storage::insert_action_item(h.db(), m, {.text = "t", .owner = "o", .due_date = "d"}).value();
    h.exec(fmt::format("UPDATE action_items SET updated_at = '2000-01-01 00:00:00' WHERE id = {}", item.id));
    nlohmann::json args = c.fields;
    args["actionItemId"] = item.id;
    auto got = h.ok("update_action_item", args);
    EXPECT_EQ(got["text"], c.text) << c.name;
    EXPECT_EQ(got["owner"], c.owner) << c.name;
    EXPECT_EQ(got["dueDate"], c.due) << c.name;
    EXPECT_EQ(got["updatedAt"] != "2000-01-01 00:00:00", c.stamped) << c.name;
    EXPECT_FALSE(got.contains("meetingTitle")) << c.name;
    // The answer is what is stored.
    EXPECT_EQ(h.text(fmt::format("SELECT owner FROM action_items WHERE id = {}", item.id)),
              c.owner.is_null() ? std::nullopt : std::optional<std::string>(c.owner.get<std::string>()))
        << c.name;
  }
  EXPECT_EQ(h.err("update_action_item", {{"actionItemId", 4040}, {"owner", "x"}}), "Database error: Query returned no rows");
  EXPECT_EQ(h.err("update_action_item", {{"actionItemId", 1}, {"owner", 5}}),
            "invalid args `owner` for command `update_action_item`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(h.err("update_action_item", {{"actionItemId", 1}, {"dueDate", false}}),
            "invalid args `dueDate` for command `update_action_item`: invalid type: boolean `false`, expected a string");
}

TEST(LibraryActionItems, ToggleFlipsDoneAndAnyOtherTextAndDeleteAlwaysAnswersNull) {
  LibraryHarness h;
  auto m = h.meeting("M");
  auto a = storage::insert_action_item(h.db(), m, {.text = "a"}).value();
  EXPECT_EQ(h.ok("toggle_action_item", {{"actionItemId", a.id}})["status"], "done");
  EXPECT_EQ(h.ok("toggle_action_item", {{"actionItemId", a.id}})["status"], "open");
  h.exec(fmt::format("UPDATE action_items SET status = 'Done' WHERE id = {}", a.id));
  EXPECT_EQ(h.ok("toggle_action_item", {{"actionItemId", a.id}})["status"], "done");
  EXPECT_EQ(h.ok("toggle_action_item", {{"actionItemId", a.id}})["status"], "open");
  EXPECT_EQ(h.err("toggle_action_item", {{"actionItemId", 999}}), "Database error: Query returned no rows");

  EXPECT_EQ(*h.call("delete_action_item", {{"actionItemId", a.id}}), "null");
  EXPECT_EQ(*h.call("delete_action_item", {{"actionItemId", a.id}}), "null");
  EXPECT_EQ(*h.call("delete_action_item", {{"actionItemId", 12345}}), "null");
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM action_items"), 0);
}

TEST(LibraryActionItems, EveryItemChangeMarksItsMeetingUnsyncedAndQueuesIt) {
  LibraryHarness h;
  auto m = h.meeting("M");
  auto other = h.meeting("Other");
  h.link_account();
  auto synced = [&] { h.exec("UPDATE meetings SET synced_at = 'x'"); };
  auto synced_at = [&](int64_t id) { return h.text(fmt::format("SELECT synced_at FROM meetings WHERE id = {}", id)); };
  auto a = storage::insert_action_item(h.db(), m, {.text = "a"}).value();
  struct Case {
    const char* command;
    nlohmann::json args;
  };
  const std::vector<Case> cases = {
      {"create_action_item", {{"meetingId", m}, {"text", "b"}}},
      {"update_action_item", {{"actionItemId", a.id}, {"text", "a2"}}},
      {"toggle_action_item", {{"actionItemId", a.id}}},
      {"delete_action_item", {{"actionItemId", a.id}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    synced();
    h.exec("DELETE FROM sync_queue");
    ASSERT_TRUE(h.call(c.command, c.args));
    EXPECT_EQ(synced_at(m), std::nullopt);
    EXPECT_EQ(synced_at(other), "x");
    EXPECT_EQ(h.queue(), (std::vector<std::tuple<std::string, std::string, std::string>>(
                             1, {"meeting", h.uuid_of(m), "upsert"})));
  }
  // An item that is not there changes no meeting.
  synced();
  h.exec("DELETE FROM sync_queue");
  ASSERT_TRUE(h.call("delete_action_item", {{"actionItemId", a.id}}));
  EXPECT_EQ(synced_at(m), "x");
  EXPECT_TRUE(h.queue().empty());
}

TEST(LibraryActionItems, ListsOrderTheItemsAndOnlyTheListOfAllCarriesMeetingTitles) {
  LibraryHarness h;
  auto m1 = h.meeting("Planning");
  auto m2 = h.meeting("Retro");
  auto first = storage::insert_action_item(h.db(), m1, {.text = "first"}).value();
  auto second = storage::insert_action_item(h.db(), m2, {.text = "second"}).value();
  auto third = storage::insert_action_item(h.db(), m1, {.text = "third"}).value();
  h.exec(fmt::format("UPDATE action_items SET created_at = '2024-01-01 00:00:01' WHERE id = {};"
                     "UPDATE action_items SET created_at = '2024-01-01 00:00:02' WHERE id = {};"
                     "UPDATE action_items SET created_at = '2024-01-01 00:00:02', status = 'done' WHERE id = {}",
                     first.id, second.id, third.id));
  auto texts = [](const nlohmann::json& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a["text"]);
    return out;
  };
  auto own = h.ok("get_action_items", {{"meetingId", m1}});
  EXPECT_EQ(texts(own), (std::vector<std::string>{"first", "third"}));
  EXPECT_FALSE(own[0].contains("meetingTitle"));
  EXPECT_EQ(*h.call("get_action_items", {{"meetingId", 999}}), "[]");

  auto all = h.ok("get_all_action_items");
  EXPECT_EQ(texts(all), (std::vector<std::string>{"third", "second", "first"}));  // ties: the later id first
  EXPECT_EQ(all[0]["meetingTitle"], "Planning");
  EXPECT_EQ(all[1]["meetingTitle"], "Retro");
  auto raw = *h.call("get_all_action_items", {{"statusFilter", "done"}});
  EXPECT_NE(raw.find(R"("updatedAt":")"), std::string::npos);
  EXPECT_LT(raw.find(R"("updatedAt")"), raw.find(R"("meetingTitle":"Planning")"));
  EXPECT_EQ(texts(nlohmann::json::parse(raw)), std::vector<std::string>{"third"});
  EXPECT_EQ(texts(h.ok("get_all_action_items", {{"statusFilter", nullptr}})).size(), 3u);
  EXPECT_EQ(texts(h.ok("get_all_action_items", {{"statusFilter", "open"}})),
            (std::vector<std::string>{"second", "first"}));
  for (const char* none : {"OPEN", "pending", ""})
    EXPECT_EQ(*h.call("get_all_action_items", {{"statusFilter", none}}), "[]") << none;
}

}  // namespace
