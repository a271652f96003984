// Reading JSON-QD documents into a real store file: error texts, values by
// datatype, local ids below URL and "quillet:" parents, the save modes, and
// the import identity of records.
#include "db_support.hpp"
#include "json/read.hpp"
#include "quillet/jsonqd/import_identity.hpp"
#include "quillet/jsonqd/json_qd_parse.hpp"

namespace quillet::testing {
namespace {

// Feeds JSON-QD text to the parser over a seeded store, then checks the returned records, the
// error texts and what the store holds afterwards. The fixture defines the properties first,
// because a value's type comes from the stored property and not from its JSON form. Tests build
// their options with `mode`, pass them to `read`, and look into the same `db` to tell parsed
// records from saved ones. The last two tests also build records by hand and call the import
// identity functions directly, so that copies, resolutions and baselines can be varied one at a
// time.
const std::string kParent = "https://example.test/imports";
std::string prop(std::string_view name) { return "https://example.test/p/" + std::string(name); }

struct JsonQdImport : DbFixture {
  void SetUp() override {
    // `db` comes from the base fixture, so its set-up has to run before `seed_schema` and `define`
    // use it.
    DbFixture::SetUp();
    seed_schema(*db);
    // One property for each datatype the value tests need. The name serves both as the shortname
    // and as the last segment of the subject.
    const std::pair<const char*, DataType::Kind> props[] = {
        {"flag", DataType::Kind::Boolean}, {"count", DataType::Kind::Integer},
        {"ratio", DataType::Kind::Float},  {"data", DataType::Kind::Json},
        {"refs", DataType::Kind::ResourceArray}, {"link", DataType::Kind::QuilletUrl},
        {"text", DataType::Kind::String},
    };
    for (const auto& [name, kind] : props) define(prop(name), kind, name);
    // The documents below use these two by their vocabulary subjects, next to the properties from
    // the table, so they need a datatype as well.
    define(vocab("/properties/localId"), DataType::Kind::String, "localid");
    define(vocab("/properties/name"), DataType::Kind::String, "name");
  }
  // ASSERT_TRUE leaves the function with a plain `return`, so this helper must return void. A
  // failure ends only this call; SetUp goes on to the next property.
  void define(const std::string& subject, DataType::Kind kind, std::string shortname) {
    Property p{std::nullopt, kind, std::move(shortname), subject, "A test property.", std::nullopt};
    ASSERT_TRUE(db->add_resource_opts(*p.to_resource(), false, false, true).has_value());
  }
  // Calls without `opts` rely on the defaults of ParseOpts. The partial import below needs those
  // defaults to write, since it looks for stored records afterwards.
  Result<std::vector<Resource>> read(std::string_view text, ParseOpts opts = {}) {
    return parse::parse_json_qd_string(text, *db, opts);
  }
  // Sets the save mode and, when given, the parent that local ids are placed under. `signer` stays
  // unset, so a signed import that should succeed has to assign it separately.
  static ParseOpts mode(SaveMode save_mode, std::optional<std::string> parent = std::nullopt) {
    ParseOpts opts;
    opts.save_mode = save_mode;
    if (parent) opts.parent = Subject::from_raw(*parent);
    return opts;
  }
};

// The texts are built from the outside in: first whether the root object or an array item failed,
// then the property, then in some cases the subject, then the cause. For refs [1] inside an array
// that gives "Unable to process resource in array.", the property with its subject, and "Found
// non-string item in resource array: 1.". An element that is no object at all gets the bare
// datatype message without a prefix.
TEST_F(JsonQdImport, DocumentAndMemberErrorsKeepTheirTexts) {
  // A member without its braces, so that a case can append further members before closing the
  // object.
  const std::string id = R"("@id":"https://example.test/r")";
  const struct {
    std::string document;
    std::string message;
  } cases[] = {
      {"1", "Root JSON element must be an object or array."},
      {"[1, {}]", "Wrong datatype, expected object, got: Number(1)"},
      {R"([null])", "Wrong datatype, expected object, got: Null"},
      {R"([["a\"b", true]])", R"(Wrong datatype, expected object, got: Array [String("a\"b"), Bool(true)])"},
      {"{}", "Unable to parse object. Error parsing JSON-QD. No @id or localId found in resource"},
      {R"({"@id":5})", "Unable to parse object. Error parsing JSON-QD with property @id. @id must be a string"},
      {R"({"@id":"quillet://x"})",
       "Unable to parse object. Error parsing JSON-QD with property @id. Unable to parse @id quillet://x: Url does not "
       "start with http, did: or internal:/: quillet://x"},
      {"{" + id + R"(,")" + prop("flag") + R"(":"true"})",
       "Unable to parse object. Error parsing JSON-QD with property " + prop("flag") +
           " of subject https://example.test/r. Invalid value for Boolean, not a boolean"},
      {"[{" + id + R"(,")" + prop("refs") + R"(":[1]}])",
       "Unable to process resource in array. Error parsing JSON-QD with property " + prop("refs") +
           " of subject https://example.test/r. Found non-string item in resource array: 1."},
      {"{" + id + R"(,")" + prop("refs") + R"(":["x"]})",
       "Unable to parse object. Error parsing JSON-QD with property " + prop("refs") +
           ". Unable to parse string as URL: x"},
      {"{" + id + R"(,")" + prop("link") + R"(":{"@id":"https://example.test/n"}})",
       "Unable to parse object. Error parsing JSON-QD with property @id of subject https://example.test/r. `@id` and "
       "`localId` are not allowed in anonymous resources"},
      {"{" + id + R"(,"unknown":1})",
       "Unable to parse object. Error parsing JSON-QD with property unknown. Unable to parse string as URL: unknown"},
  };
  // ParseOnly keeps the rows independent, as no row leaves a record behind for the next one.
  for (const auto& c : cases) {
    auto parsed = read(c.document, mode(SaveMode::ParseOnly));
    // Must stop the test here, because reading error() needs a failed result. A wrong text in the
    // next check still lets the remaining rows run.
    ASSERT_FALSE(parsed.has_value()) << c.document;
    EXPECT_EQ(parsed.error().message, c.message) << c.document;
  }
  // The whole input has to be one JSON value. "{}" alone would fail for its missing @id; the
  // trailing "x" makes it fail earlier, as invalid JSON. Just the prefix is compared, since the
  // rest is the JSON reader's own wording.
  auto invalid = read("{} x");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind, QuilletErrorType::ParseError);
  EXPECT_TRUE(invalid.error().message.starts_with("Error parsing JSON-QD. Invalid JSON: ")) << invalid.error().message;
  // Nesting deeper than the reader allows is refused before anything is read.
  auto deep = read(std::string(200, '[') + std::string(200, ']'));
  // The 200 brackets are balanced, so the text is well-formed and its depth alone causes the
  // refusal.
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().message.starts_with("Error parsing JSON-QD. Invalid JSON: recursion limit exceeded"))
      << deep.error().message;
  // The record itself is valid; it fails because SignedCommit needs an agent and `mode` sets none.
  auto unsigned_commit = read("{" + id + "}", mode(SaveMode::SignedCommit));
  EXPECT_EQ(unsigned_commit.error().message,
            "Unable to parse object. No agent to sign Commit with. Either pass a `for_agent` or ");
  // The third of four items fails: the first two stay written, the last is not read.
  auto partial = read(R"([{"@id":"https://example.test/1"},{"@id":"https://example.test/2"},
      {"@id":"https://example.test/3",")" + prop("count") + R"(":"x"},{"@id":"https://example.test/4"}])");
  // "x" is no Integer, which fails the third item. An array import is not rolled back, so a caller
  // that receives an error must expect the earlier items to be in the store.
  ASSERT_FALSE(partial.has_value());
  EXPECT_TRUE(db->has_stored_resource(Subject::from_raw("https://example.test/2")));
  EXPECT_FALSE(db->has_stored_resource(Subject::from_raw("https://example.test/4")));
}

TEST_F(JsonQdImport, ValuesFollowThePropertysDatatype) {
  auto parsed = read(R"({"@id":"https://example.test/r",")" + prop("ratio") + R"(":3,")" + prop("count") +
                         R"(":-4,")" + prop("data") + R"(":null,")" + prop("flag") + R"(":false,")" + prop("refs") +
                         R"(":["https://example.test/a",{")" + prop("text") + R"(":"inner"}],")" + prop("link") +
                         R"(":{")" + prop("count") + R"(":1}})",
                     mode(SaveMode::ParseOnly));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  const Resource& r = parsed->front();
  // The JSON holds the whole number 3, yet the result is a Float, because the datatype of the
  // property decides.
  EXPECT_EQ(r.get(prop("ratio"))->get(), Value::float_value(3));
  EXPECT_EQ(r.get(prop("count"))->get(), Value::integer(-4));
  // A null under a Json property is kept as a JSON null value; it does not make the property
  // absent.
  EXPECT_EQ(r.get(prop("data"))->get(), Value::json(json::Value()));
  EXPECT_EQ(r.get(prop("flag"))->get(), Value::boolean(false));
  const auto& refs = r.get(prop("refs"))->get().as_array();
  // Asserted before the elements are indexed below.
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].subject().to_string(), "https://example.test/a");
  // The array mixes a URL string with an object. The object has no @id, so it stays a nested set
  // of values keyed by full property URLs.
  EXPECT_EQ(refs[1].nested().at(prop("text")), Value::string("inner"));
  // A QuilletUrl property also takes an anonymous object in place of a URL; it is then read back
  // as nested values and not as a subject.
  EXPECT_EQ(r.get(prop("link"))->get().as_nested().nested().at(prop("count")), Value::integer(1));
  EXPECT_FALSE(db->has_stored_resource(r.subject()));
  // A whole number written as a fraction is no Integer.
  auto fraction = read(R"({"@id":"https://example.test/r",")" + prop("count") + R"(":3.0})", mode(SaveMode::ParseOnly));
  ASSERT_FALSE(fraction.has_value());
  // Unlike the wrong values in the error table, this failure does not carry the name of the
  // property.
  EXPECT_EQ(fraction.error().message.find("with property"), std::string::npos) << fraction.error().message;
}

TEST_F(JsonQdImport, LocalIdsBelowAUrlParentAndFillMissingIsIdempotent) {
  // P is a Property whose parent is the local id of C; C is read first even
  // though it comes last, and local ids become paths below the importer.
  const std::string document = R"([
      {")" + vocab("/properties/localId") + R"(":"p",")" + vocab("/properties/isA") + R"(":[")" +
                               vocab("/classes/Property") + R"("],")" + vocab("/properties/parent") + R"(":"c",")" +
                               vocab("/properties/shortname") + R"(":"p",")" + vocab("/properties/description") +
                               R"(":"d",")" + vocab("/properties/datatype") + R"(":")" + vocab("/datatypes/string") +
                               R"("},
      {")" + vocab("/properties/localId") + R"(":"other",")" + prop("refs") + R"(":["c"]},
      {")" + vocab("/properties/localId") + R"(":"c",")" + prop("text") + R"(":"first"}])";
  auto first = read(document, mode(SaveMode::FillMissing, kParent));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // Asserted first because the checks below index up to the third record.
  ASSERT_EQ(first->size(), 3u);
  // Results come in the order they were read, not in document order: p, other, c in the text
  // becomes c, p, other here.
  EXPECT_EQ((*first)[0].subject().to_string(), kParent + "/c");
  EXPECT_EQ((*first)[1].subject().to_string(), kParent + "/p");
  EXPECT_EQ((*first)[2].get(prop("refs"))->get().as_array()[0].subject().to_string(), kParent + "/c");
  // "other" names no parent and so gets the importer's. The record "p" names "c", which resolves
  // to the path of that record and is not replaced.
  EXPECT_EQ((*first)[2].get(urls::PARENT)->get().to_string(), kParent);
  EXPECT_EQ((*first)[1].get(urls::PARENT)->get().to_string(), kParent + "/c");

  // Merging again writes nothing; a changed value never replaces a stored one.
  const FileRows rows = all_rows(*db->kv());
  ASSERT_TRUE(read(document, mode(SaveMode::FillMissing, kParent)).has_value());
  // Comparing the rows of the store, and not just the returned records, also catches a rewrite
  // that would leave the parsed values equal.
  EXPECT_EQ(all_rows(*db->kv()), rows);
  std::string changed = document;
  // 5 is the length of "first", so this swaps the text of "c" and leaves the rest of the document
  // alone.
  changed.replace(changed.find("first"), 5, "again");
  ASSERT_TRUE(read(changed, mode(SaveMode::FillMissing, kParent)).has_value());
  EXPECT_EQ(db->get_resource(Subject::from_raw(kParent + "/c"))->get(prop("text"))->get(), Value::string("first"));
}

TEST_F(JsonQdImport, SignedImportBelowAQuilletParentReservesSubjects) {
  auto drive = db->ensure_private_drive();
  ASSERT_TRUE(drive.has_value()) << drive.error().message;
  ParseOpts opts = mode(SaveMode::SignedCommit, *drive);
  // Signed saving needs an agent, which `mode` does not supply.
  opts.signer = *db->get_default_agent();
  // "b" names "a" by local id as a property key and as a value.
  const std::string local = vocab("/properties/localId");
  // "b" refers to "a", which comes later in the array. This works only if "a" has its subject
  // before the values of "b" are read.
  const std::string document = R"([{")" + local + R"(":"b",")" + prop("refs") + R"(":["a"]},
      {")" + local + R"(":"a",")" + vocab("/properties/name") + R"(":"first"}])";
  auto first = read(document, opts);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_EQ(first->size(), 2u);
  // Here the results keep document order, so index 0 is "b" although it depends on "a".
  const std::string b = (*first)[0].subject().to_string();
  const std::string a = (*first)[1].subject().to_string();
  EXPECT_TRUE(a.starts_with("quillet:") && b.starts_with("quillet:")) << a << " " << b;
  EXPECT_NE(a, b);
  // Compared by pure_id, so the check is about which record is meant and not about how the
  // reference is spelled.
  EXPECT_EQ((*first)[0].get(prop("refs"))->get().as_array()[0].subject().pure_id(), Subject::from_raw(a).pure_id());
  EXPECT_EQ(db->get_resource(Subject::from_raw(a))->get(vocab("/properties/name"))->get(), Value::string("first"));

  // Importing again finds the same records by their local ids.
  auto again = read(document, opts);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ((*again)[0].subject().pure_id(), Subject::from_raw(b).pure_id());
  EXPECT_EQ((*again)[1].subject().pure_id(), Subject::from_raw(a).pure_id());
  // value() unwraps the outcome of the lookup; the optional inside it says whether a record with
  // that local id exists below the drive.
  EXPECT_EQ(parse::find_existing_by_local_id(*db, Subject::from_raw(*drive), "a").value(),
            std::optional<std::string>(a));

  // A reserved item may not name its own subject; an unknown local id in a
  // value cannot be resolved below a "quillet:" parent.
  auto with_id = read(R"([{"@id":"https://example.test/x",")" + local + R"(":"a"}])", opts);
  // The error already names the subject of "a", which shows that the local id was matched to its
  // record before @id was looked at.
  EXPECT_EQ(with_id.error().message,
            "Unable to process resource in array. Error parsing JSON-QD with property @id of subject " + a +
                ". `@id` is not allowed in a resource with server generated subject.");
  auto unknown = read(R"({")" + local + R"(":"a",")" + prop("refs") + R"(":["nowhere"]})", opts);
  // Below a URL parent a local id simply becomes a path, as with "c" in the test above. A
  // "quillet:" subject cannot be derived from a local id, so the target has to be known already.
  EXPECT_EQ(unknown.error().message,
            "Unable to parse object. Error parsing JSON-QD with property " + prop("refs") +
                ". Cannot resolve `localId` cross-reference \"nowhere\" under DID parent " + *drive +
                ": target must be imported first or referenced by full @id.");
  // The reference is quoted with its unprintable characters escaped.
  auto odd = read(R"({")" + local + R"(":"a",")" + prop("refs") + R"(":["no\u0001w\u0085h\u00e9re"]})", opts);
  EXPECT_EQ(odd.error().message,
            "Unable to parse object. Error parsing JSON-QD with property " + prop("refs") +
                ". Cannot resolve `localId` cross-reference \"no\\u{1}w\\u{85}h\xc3\xa9re\" under DID parent " +
                *drive + ": target must be imported first or referenced by full @id.");
}

TEST_F(JsonQdImport, ImportIdentityChoosesOneRecord) {
  const std::string local = vocab("/properties/localId");
  // Makes records that share the parent and the local id "same" but differ in subject and text.
  // Parent and local id form the import identity, so the copies collide although their subjects do
  // not.
  auto copy = [&](const std::string& subject, const std::string& text) {
    Resource r(subject);
    r.set_unsafe(local, Value::string("same"));
    r.set_unsafe(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(kParent)));
    r.set_unsafe(prop("text"), Value::string(text));
    return r;
  };
  Resource a = copy("/imports/a", "one");
  Resource b = copy("/imports/b", "two");
  // Only `a` is ever stored. `b` is refused below and afterwards serves just as an argument to the
  // identity functions.
  ASSERT_TRUE(db->add_resource(a).has_value());
  // A second record of the same identity is refused; the first may be rewritten.
  auto duplicate = db->add_resource(b);
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().message, "Import identity already exists; preview again instead of creating a duplicate");
  EXPECT_TRUE(db->add_resource(a).has_value());
  // A signed import of another record with that identity is refused by the
  // commit's review.
  ParseOpts signed_import = mode(SaveMode::SignedCommit, kParent);
  signed_import.signer = *db->get_default_agent();
  // This record would get the subject kParent + "/same", while the identity is already held by
  // /imports/a.
  auto clash = read(R"({")" + local + R"(":"same"})", signed_import);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().message,
            "Unable to parse object. Failed to save " + kParent + "/same: Import identity already exists; preview again");
  EXPECT_FALSE(db->has_stored_resource(Subject::from_raw(kParent + "/same")));
  // The key is a fixed prefix followed by a JSON array of parent and local id. The subject is not
  // part of it, which is how two subjects can share one key.
  EXPECT_EQ(import_identity::identity_key(*import_identity::identity(a)),
            R"(import-identity:["https://example.test/imports","same"])");

  // Two copies: ambiguous until one carries a resolution reviewing the other.
  auto snapshot_b = import_identity::review_snapshot(b);
  ASSERT_TRUE(snapshot_b.has_value());
  // Builds a resolution that picks `a` as canonical. `members` lists both copies by pure_id: true
  // for the canonical one, and for `b` the snapshot of its state when it was reviewed.
  auto resolution = [&](json::Value version) {
    json::Value r{json::Object{}};
    r["version"] = std::move(version);
    r["canonical"] = a.subject().pure_id();
    r["supersedes"] = json::Value(json::Array{});
    r["members"][a.subject().pure_id()] = json::Value(true);
    r["members"][b.subject().pure_id()] = *snapshot_b;
    return Value::json(std::move(r));
  };
  const std::string ambiguous = "Ambiguous import identity: review all copies again before importing";
  EXPECT_EQ(import_identity::resolve_matches({a, b}).error().message, ambiguous);
  Resource reviewed = a;
  reviewed.set_unsafe(vocab("/properties/importResolution"), resolution(json::Value(1)));
  EXPECT_EQ(import_identity::resolve_matches({reviewed, b}).value(), std::optional<std::string>(a.subject().to_string()));
  // The version has to be an integer: 1.0 is not accepted as 1, and the copies count as ambiguous
  // again.
  reviewed.set_unsafe(vocab("/properties/importResolution"), resolution(json::Value(1.0)));
  EXPECT_EQ(import_identity::resolve_matches({reviewed, b}).error().message, ambiguous);
  // Puts the valid resolution back, so that the next failure can come only from the edited copy.
  reviewed.set_unsafe(vocab("/properties/importResolution"), resolution(json::Value(1)));
  Resource edited = b;
  edited.set_unsafe(prop("text"), Value::string("edited"));
  // The recorded snapshot still describes `b` with the text "two". Changing a copy after its
  // review therefore voids the resolution.
  EXPECT_EQ(import_identity::resolve_matches({reviewed, edited}).error().message, ambiguous);
  // Having no copies is not an error; the result is a success that holds no subject.
  EXPECT_EQ(import_identity::resolve_matches({}).value(), std::nullopt);
}

TEST_F(JsonQdImport, ImportBaselinesRefuseUnreviewedChanges) {
  const std::string text = prop("text");
  // Builds successive states of one record, kParent + "/r", from its current text and the baseline
  // stored with it.
  auto with = [&](std::optional<std::string> value, std::string_view baseline) {
    Resource r(kParent + "/r");
    if (value) r.set_unsafe(text, Value::string(*value));
    r.set_unsafe(vocab("/properties/importBaseline"), Value::json(*json::parse(baseline)));
    return r;
  };
  // `values` holds what the source supplies with this import and `previous` what it supplied
  // before. `second` follows `first`: its previous "src" equals the value that `first` recorded.
  const std::string first = R"({"values":{")" + text + R"(":"src"},"previous":{}})";
  const std::string second = R"({"values":{")" + text + R"(":"new"},"previous":{")" + text + R"(":"src"}})";
  // The source moves from "src" to "new", but the resolution entry chooses the local value "mine",
  // so the record may keep a text that differs from the source.
  const std::string keep_local = R"({"values":{")" + text + R"(":"new"},"previous":{")" + text +
                                 R"(":"src"},"resolution":{")" + text +
                                 R"(":{"present":true,"value":"mine","choice":"local"}}})";
  // `imported` still has the text its baseline recorded. `edited` has "mine" against a recorded
  // "src", which is what marks it as locally changed.
  const Resource imported = with("src", first);
  const Resource edited = with("mine", first);
  // `before` is empty when the record does not exist yet. The stale case has an empty `previous`
  // although the stored baseline already holds "src". In the conflict case `previous` does match,
  // but the stored text "mine" is no longer the "src" of the baseline, and writing "new" would
  // lose the edit.
  const struct {
    std::optional<Resource> before;
    Resource after;
    std::string message;  // empty: accepted
  } cases[] = {
      {std::nullopt, imported, ""},
      {std::nullopt, with("other", first), "Imported value did not preserve its source datatype"},
      {imported, with("new", second), ""},
      {imported, with("new", first), ""},  // the baseline is unchanged
      {imported, with("new", R"({"values":{")" + text + R"(":"new"},"previous":{}})"),
       "Import preview is stale; preview this source again before applying"},
      {edited, with("new", second), "Import conflicts with a local edit; preview again and resolve the conflict"},
      {edited, with("mine", keep_local), ""},
      {std::nullopt, with("x", R"({"values":{")" + vocab("/properties/parent") + R"(":"x"},"previous":{}})"),
       "Import source values cannot contain identity or baseline fields"},
  };
  for (const auto& c : cases) {
    auto checked = import_identity::validate_baseline(c.before, c.after);
    // A success is mapped to the empty string, so one comparison covers both the accepted and the
    // refused rows.
    EXPECT_EQ(checked ? std::string() : checked.error().message, c.message) << c.after.debug_string();
  }
}

}  // namespace
}  // namespace quillet::testing
