/*
 * Tests two record forms of the wire encoding on small sample types: a tagged union written flat
 * into one object, and an optional field that is left out when empty. A Drawing holds a list of
 * Shapes, and the wireTag of the alternative in each one selects the name written as its tag.
 * Encoding is compared as exact text, so the order of the keys counts. Decoding goes through
 * read(), which turns a failure into nullopt plus an error text.
 */
#include "shared/MessageEncoding.h"
#include "shared/WireRecord.h"

#include <QString>

#include <boost/json/parse.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <variant>

using namespace Qt::StringLiterals;

// The generic forms a record can take besides a plain field list: a flat tagged union, and
// optional fields that are left out when empty.
namespace tovan {
namespace {

using ::testing::HasSubstr;

enum class ShapeKind { circle, roundedSquare };

// These names are written unchanged as tag values: "roundedSquare" keeps its capital, while the
// key cornerStyle is written as corner_style.
constexpr auto wireEnumValues(ShapeKind)
{
    return std::array { std::pair { ShapeKind::circle, "circle" },
                        std::pair { ShapeKind::roundedSquare, "roundedSquare" } };
}

struct Circle {
    static constexpr ShapeKind wireTag = ShapeKind::circle;
    double radius = 0;
    bool operator==(const Circle&) const = default;
    static constexpr auto wireFields() { return std::tuple { wire::field("radius", &Circle::radius) }; }
};

struct RoundedSquare {
    static constexpr ShapeKind wireTag = ShapeKind::roundedSquare;
    std::int64_t side = 0;
    // With omitEmpty a present but empty string is left out too, as the third shape in the writing
    // test shows.
    std::optional<QString> cornerStyle;
    bool operator==(const RoundedSquare&) const = default;
    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("side", &RoundedSquare::side),
                            wire::field("cornerStyle", &RoundedSquare::cornerStyle, wire::omitEmpty) };
    }
};

struct Shape {
    std::variant<Circle, RoundedSquare> value;
    bool operator==(const Shape&) const = default;
    // The alternative's fields stand beside the tag in the same object, so none of them can use
    // its key.
    static constexpr auto wireUnion() { return wire::flatUnion("shapeKind", &Shape::value); }
};

struct Drawing {
    QString title;
    std::vector<Shape> shapes;
    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("title", &Drawing::title), wire::field("shapes", &Drawing::shapes) };
    }
};

std::optional<Drawing> read(std::string_view json, std::string* error = nullptr)
{
    auto drawing = MessageEncoding::decode<Drawing>(QByteArrayView(json.data(), static_cast<qsizetype>(json.size())));
    if (!drawing) {
        if (error)
            *error = drawing.error().toStdString();
        return std::nullopt;
    }
    return std::move(*drawing);
}

TEST(FlatUnionTest, WritesTheTagFirstThenTheAlternativesFields)
{
    const Drawing drawing { u"d"_s,
                            { Shape { Circle { 1.5 } }, Shape { RoundedSquare { 3, u"soft"_s } },
                              Shape { RoundedSquare { 4, u""_s } } } };
    EXPECT_EQ(MessageEncoding::encode(drawing),
              QByteArray(R"({"title":"d","shapes":[{"shape_kind":"circle","radius":1.5},)"
                         R"({"shape_kind":"roundedSquare","side":3,"corner_style":"soft"},)"
                         R"({"shape_kind":"roundedSquare","side":4}]})"));
}

TEST(FlatUnionTest, ReadsTheAlternativeTheTagNames)
{
    // The first tag comes after the radius and in camel case, the second in snake case next to a
    // radius that RoundedSquare does not have. Key order, either spelling and unknown keys must
    // not disturb reading.
    const auto drawing = read(R"({"title":"d","shapes":[{"radius":2,"shapeKind":"circle"},)"
                              R"({"shape_kind":"roundedSquare","side":3,"corner_style":"soft","radius":9}]})");
    ASSERT_TRUE(drawing);
    ASSERT_EQ(drawing->shapes.size(), 2u);
    EXPECT_EQ(drawing->shapes[0], Shape { Circle { 2 } });
    EXPECT_EQ(drawing->shapes[1], (Shape { RoundedSquare { 3, u"soft"_s } }));
}

TEST(FlatUnionTest, UnreadableAlternativesNameTheirPath)
{
    struct Case {
        std::string_view json;
        std::string_view error;
    };
    // Errors name the key as declared, shapeKind, even where the input says shape_kind. In the
    // fourth row the tag alone picks Circle, so the stray side does not help and radius is
    // reported missing. Some rows give only the end of the path, which is why the check looks for
    // a substring.
    const Case cases[] = {
        { R"({"title":"d","shapes":[{"radius":2}]})", "shapes: [0]: shapeKind: missing required key" },
        { R"({"title":"d","shapes":[{"shape_kind":"triangle"}]})", "shapeKind: unknown value \"triangle\"" },
        { R"({"title":"d","shapes":[{"shape_kind":null,"radius":1}]})", "shapeKind: expected a string" },
        { R"({"title":"d","shapes":[{"shape_kind":"circle","side":2}]})", "[0]: radius: missing required key" },
        { R"({"title":"d","shapes":["circle"]})", "[0]: expected an object" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.json));
        std::string error;
        EXPECT_FALSE(read(c.json, &error));
        EXPECT_THAT(error, HasSubstr(std::string(c.error)));
    }
}

} // namespace
} // namespace tovan
