// What a player sends is read only where it has the right type: each property and metadata entry
// the host reads, sent in another type, reads as missing and nothing else changes, without a
// word from GLib.
#include "platform/dbus/mpris_properties.h"

#include <gtest/gtest.h>

#include <map>

#include "glib_complaints.h"

namespace quenlark::platform::dbus {
namespace {

using Texts = std::map<std::string, std::string>;

// A player's properties: these values in GVariant text form, with `metadata` as its Metadata
// unless `properties` names one of its own.
Variant player_properties(const Texts& properties, const Texts& metadata) {
  // The Metadata dictionary is built first, from each text parsed with no expected type, so every
  // value keeps the type its text form gives it, such as int64 from "int64 61000000" or an array
  // from a bracket list.
  GVariantBuilder entries;
  g_variant_builder_init(&entries, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [key, text] : metadata)
    g_variant_builder_add(&entries, "{sv}", key.c_str(), g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, nullptr));
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  // A player that names its own Metadata in `properties` would otherwise send two Metadata
  // entries, so the built dictionary is cleared here instead of added, which also releases the
  // builder.
  if (!properties.contains("Metadata")) g_variant_builder_add(&builder, "{sv}", "Metadata", g_variant_builder_end(&entries));
  else g_variant_builder_clear(&entries);
  for (const auto& [key, text] : properties)
    g_variant_builder_add(&builder, "{sv}", key.c_str(), g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, nullptr));
  // The finished dictionary comes back floating, so it is sunk here and the Variant holds a strong
  // reference to it.
  return Variant(g_variant_ref_sink(g_variant_builder_end(&builder)));
}

// Every top-level property the host reads, each in its expected type; the tests below start from
// this and change one key at a time.
const Texts good_properties = {
    {"PlaybackStatus", "'Playing'"}, {"Position", "int64 61000000"}, {"CanControl", "true"},
    {"CanPlay", "true"},             {"CanPause", "true"},           {"CanGoNext", "true"},
    {"CanGoPrevious", "true"},       {"CanSeek", "true"},
};
// The metadata in its expected types: the artist list reads joined as "The Testers, Guests" and
// the file URL reads as the path /tmp/cover.png.
const Texts good_metadata = {
    {"mpris:trackid", "objectpath '/org/quenlark/track/7'"},
    {"xesam:title", "'Night Drive'"},
    {"xesam:artist", "['The Testers', 'Guests']"},
    {"xesam:album", "'Fixtures'"},
    {"mpris:length", "int64 208000000"},
    {"mpris:artUrl", "'file:///tmp/cover.png'"},
};

// Each field the host takes from a player, as text, present or not.
Texts fields_of(GVariant* properties) {
  // Everything except the track id comes from one reading; the track id is read apart, straight
  // from the properties.
  const PlayerReading reading = reading_of(properties);
  Texts fields;
  // A field goes into the map only when the reading holds it, so a missing field is an absent key
  // and an expected map can be made by erasing keys from the good one.
  const auto put = [&](const char* name, const auto& value, auto text) {
    if (value) fields[name] = text(*value);
  };
  const auto same = [](const std::string& text) { return text; };
  const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
  const auto number = [](std::int64_t value) { return std::to_string(value); };
  put("title", reading.title, same);
  put("artist", reading.artist, same);
  put("album", reading.album, same);
  // Status is written as its enum's integer value, so the test compares it without needing a name
  // for each status.
  put("status", reading.status, [](PlayerStatus status) { return std::to_string(static_cast<int>(status)); });
  put("position", reading.position_us, number);
  put("length", reading.length_us, number);
  put("art", reading.artwork_file, [](const std::filesystem::path& path) { return path.string(); });
  put("play", reading.controls.play, flag);
  put("pause", reading.controls.pause, flag);
  put("next", reading.controls.next, flag);
  put("previous", reading.controls.previous, flag);
  put("seek", reading.controls.seek, flag);
  put("track", track_id_of(properties), same);
  return fields;
}

class PlayerPropertyTypes : public ::testing::Test {
 protected:
  // Any complaint GLib made during the test fails it here, even when every field compared equal.
  void TearDown() override { EXPECT_EQ(complaints_.heard(), std::vector<std::string>{}); }

  test::GLibComplaints complaints_;
};

TEST_F(PlayerPropertyTypes, ReadsEveryFieldOfTheRightType) {
  EXPECT_EQ(fields_of(player_properties(good_properties, good_metadata).get()),
            (Texts{{"title", "Night Drive"},
                   {"artist", "The Testers, Guests"},
                   {"album", "Fixtures"},
                   {"status", std::to_string(static_cast<int>(PlayerStatus::playing))},
                   {"position", "61000000"},
                   {"length", "208000000"},
                   {"art", "/tmp/cover.png"},
                   {"play", "true"},
                   {"pause", "true"},
                   {"next", "true"},
                   {"previous", "true"},
                   {"seek", "true"},
                   {"track", "/org/quenlark/track/7"}}));
}

// Each case replaces one top-level property. Comparing the whole map checks both that the named
// fields go missing and that no other field changes.
TEST_F(PlayerPropertyTypes, AValueOfAnotherTypeReadsAsMissing) {
  const struct {
    const char* key;
    const char* sent;
    std::vector<std::string> missing;
  } properties[] = {
      {"PlaybackStatus", "int32 4", {"status"}},
      {"PlaybackStatus", "objectpath '/Playing'", {"status"}},
      {"Position", "'61000000'", {"position"}},
      {"Position", "61000000.0", {"position"}},
      {"CanPlay", "'true'", {"play"}},
      {"CanPause", "int32 1", {"pause"}},
      {"CanGoNext", "byte 1", {"next"}},
      {"CanGoPrevious", "['yes']", {"previous"}},
      {"CanSeek", "<true>", {"seek"}},
      {"Metadata", "'Night Drive'", {"title", "artist", "album", "length", "art", "track"}},
      {"Metadata", "[('xesam:title', <'Night Drive'>)]", {"title", "artist", "album", "length", "art", "track"}},
      {"Metadata", "{'xesam:title': 'Night Drive'}", {"title", "artist", "album", "length", "art", "track"}},
      {"Metadata", "@a{sv} {}", {"title", "artist", "album", "length", "art", "track"}},
  };
  for (const auto& entry : properties) {
    Texts sent = good_properties;
    // A Metadata key here makes player_properties leave good_metadata out, so the sent text alone
    // is the Metadata.
    sent[entry.key] = entry.sent;
    // The expected map is rebuilt from the good input on each pass, because erasing fields from it
    // changes it.
    Texts expected = fields_of(player_properties(good_properties, good_metadata).get());
    for (const auto& field : entry.missing) expected.erase(field);
    EXPECT_EQ(fields_of(player_properties(sent, good_metadata).get()), expected) << entry.key << " " << entry.sent;
  }

  const struct {
    const char* key;
    const char* sent;
    const char* missing;
  } metadata[] = {
      {"xesam:title", "int32 7", "title"},
      {"xesam:title", "['Night Drive']", "title"},
      {"xesam:title", "objectpath '/title'", "title"},
      {"xesam:artist", "int32 7", "artist"},
      {"xesam:artist", "[['The Testers']]", "artist"},
      {"xesam:album", "true", "album"},
      {"mpris:length", "'208000000'", "length"},
      {"mpris:length", "208000000.0", "length"},
      {"mpris:trackid", "int32 7", "track"},
      {"mpris:trackid", "'not a path'", "track"},
      {"mpris:artUrl", "['file:///tmp/cover.png']", "art"},
  };
  for (const auto& entry : metadata) {
    Texts sent = good_metadata;
    sent[entry.key] = entry.sent;
    Texts expected = fields_of(player_properties(good_properties, good_metadata).get());
    expected.erase(entry.missing);
    EXPECT_EQ(fields_of(player_properties(good_properties, sent).get()), expected) << entry.key << " " << entry.sent;
  }
}

// What players are known to send besides the interface's own types is read.
TEST_F(PlayerPropertyTypes, ReadsTheOtherTypesPlayersUse) {
  const struct {
    const char* key;
    const char* sent;
    const char* field;
    const char* read;
  } cases[] = {
      {"xesam:artist", "'Solo Artist'", "artist", "Solo Artist"},
      {"mpris:length", "uint64 5000", "length", "5000"},
      {"mpris:length", "int32 5000", "length", "5000"},
      {"mpris:length", "uint32 5000", "length", "5000"},
      {"mpris:length", "uint64 18446744073709551615", "length", "9223372036854775807"},
      {"mpris:trackid", "'/org/quenlark/track/8'", "track", "/org/quenlark/track/8"},
  };
  for (const auto& entry : cases) {
    Texts sent = good_metadata;
    sent[entry.key] = entry.sent;
    // operator[] gives an empty string for a field that was not read, so a refused value shows as
    // an empty read in the failure message.
    EXPECT_EQ(fields_of(player_properties(good_properties, sent).get())[entry.field], entry.read) << entry.sent;
  }
}

// CanControl false takes every control away; sent in another type it takes none.
TEST_F(PlayerPropertyTypes, CanControlOfAnotherTypeTakesNoControlAway) {
  // Joins the five control flags in a fixed order; at() throws if any control is missing, so all
  // five must be read.
  const auto controls = [](const char* can_control) {
    Texts sent = good_properties;
    sent["CanControl"] = can_control;
    const auto fields = fields_of(player_properties(sent, good_metadata).get());
    return fields.at("play") + fields.at("pause") + fields.at("next") + fields.at("previous") + fields.at("seek");
  };
  // CanControl false turns every control off, even though each Can* property is still true.
  EXPECT_EQ(controls("false"), "falsefalsefalsefalsefalse");
  // A CanControl of the wrong type reads as missing, not as false, so each control keeps its own
  // true value.
  for (const char* sent : {"'false'", "int32 0", "[false]"}) EXPECT_EQ(controls(sent), "truetruetruetruetrue") << sent;
}

TEST_F(PlayerPropertyTypes, AnAnswerOfAnotherShapeHasNoProperties) {
  // Four wrong shapes: a string inside the tuple, a dictionary of strings, an a{sv} not wrapped in
  // a tuple, and an empty tuple.
  for (const char* reply : {"('Playing',)", "(@a{ss} {'PlaybackStatus': 'Playing'},)", "@a{sv} {}", "()"}) {
    Variant parsed(g_variant_ref_sink(g_variant_parse(nullptr, reply, nullptr, nullptr, nullptr)));
    // The reply text must parse, or a mistyped case would pass the checks below for the wrong
    // reason.
    ASSERT_TRUE(parsed) << reply;
    const Variant properties = properties_of_reply(parsed.get());
    EXPECT_FALSE(properties) << reply;
    EXPECT_EQ(fields_of(properties.get()), Texts{}) << reply;
  }
  // The right shape is a one-element tuple holding an a{sv}; the <...> values make the parser
  // infer that dictionary type.
  Variant good(g_variant_ref_sink(g_variant_parse(nullptr, "({'PlaybackStatus': <'Paused'>},)", nullptr, nullptr, nullptr)));
  EXPECT_EQ(playback_status_of(properties_of_reply(good.get()).get()), PlayerStatus::paused);
}

// text_value_of gives a value only for a plain string; an object path is refused even though it
// holds text.
TEST_F(PlayerPropertyTypes, ADesktopEntryIsReadOnlyAsText) {
  const struct {
    const char* sent;
    std::optional<std::string> read;
  } cases[] = {
      {"'spotify'", "spotify"},
      {"objectpath '/spotify'", std::nullopt},
      {"['spotify']", std::nullopt},
      {"int32 1", std::nullopt},
  };
  for (const auto& entry : cases) {
    Variant value(g_variant_ref_sink(g_variant_parse(nullptr, entry.sent, nullptr, nullptr, nullptr)));
    EXPECT_EQ(text_value_of(value.get()), entry.read) << entry.sent;
  }
}

}  // namespace
}  // namespace quenlark::platform::dbus
