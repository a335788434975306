// Compile errors: one line, "line N: ..." naming the line at fault, as a table of cases.
#include <gtest/gtest.h>

#include <string>

#include "qels_test_util.h"

namespace {

using namespace qelstest;

// Pairs a small source text with the exact error the compiler must give for it. The pairs in
// kCases become separate parameterised tests, which hand the source to compileSrc and compare the
// resulting flag and message with the pair. The Limits test builds its sources in code instead,
// since they run from a few hundred bytes to over 16 MiB and would not fit a table. The tests keep
// no state between them here, so a single case can be run alone.
struct ErrCase {
    const char* src;
    // The complete message, not a fragment. It starts with "line N: " except in the two cases with
    // no func at all, where no single line is at fault. The wording can't be derived from the
    // source: the themeColor call, for instance, is answered with a message about tcol.
    const char* err;
};

const ErrCase kCases[] = {
    // Lines and tokens.
    {"", "no func in the source"},
    {"let x = 1\nprint \"a\"\n", "no func in the source"},
    {"func main\n  print \"abc\n", "line 2: unterminated string"},
    {"func main\n  x = 1 ! 2\n", "line 2: unexpected character '!'"},
    {"func main\n  x = {\n", "line 2: unexpected character '{'"},
    {"func main\n  print \"\xc3\xa9\"\n  \xc3\xa9\n", "line 3: unexpected character '\xc3'"},
    {"func main\n  let a = f(1,\n   2\n  print \"x\"\n", "line 2: '(' is never closed"},
    {"func main\n  let a = [1, (2,\n  3]\n", "line 2: '[' is never closed"},
    {"func main\n  print \"(\"\n  print nope\n", "line 3: unknown variable 'nope'"},
    {"func main\n  out(1,\n    nope)\n", "line 2: unknown variable 'out'"},
    {"func main\n  let a = 1\n  a = .\n", "line 3: unexpected token '.'"},
    // Functions, blocks, statements.
    {"func 3\n", "line 1: func needs a name"},
    {"func f x\n", "line 1: expected ( after the name"},
    {"func main\nfunc f12345678901234567890123456789012345678901234567890123456789012345678901234"
     "56789012345678901234567890123456789012345678901234567890\n",
     "line 2: the function name is too long (more than 128 characters)"},
    {"func f(a, 2)\n", "line 1: bad parameter"},
    {"func main\n  print \"a\"\n    print \"b\"\n", "line 3: unexpected indentation"},
    {"func main\n    print \"a\"\n  print \"b\"\n",
     "line 3: unexpected indentation: less than the block above but deeper than its func"},
    {"func main\n  if 1\n      print \"a\"\n    print \"b\"\n", "line 4: unexpected indentation"},
    {"func main\n  let x\n", "line 2: expected: let name = value"},
    {"func main\n  let 3 = 4\n", "line 2: expected: let name = value"},
    {"let t = [1, 2]\nfunc main\n  let t = 3\n",
     "line 3: 't' is already a module-level table; a local of the same name would leave 't' and "
     "'t[...]' meaning different things -- rename one of them"},
    {"func main\n  print 3\n", "line 2: print needs a string"},
    {"func main\n  print\n", "line 2: print needs a string"},
    {"func main\n  exit\n", "line 2: exit needs a value"},
    {"func main\n  loop i from 0 + 1 to 3\n", "line 2: expected: loop i from a to b"},
    {"func main\n  loop i = 0 to 3\n", "line 2: expected: loop i from a to b"},
    {"func main\n  y = 1\n", "line 2: unknown variable 'y'"},
    {"buf b 8\nfunc main\n  b = 1\n", "line 3: unknown variable 'b'"},
    {"func main\n  let x = 1\n  x = \"s\"\n", "line 3: cannot assign a string literal"},
    {"func main\n  let x = 1\n  x[0] = 2\n", "line 3: 'x' is not an array"},
    {"func main\n  let x = 1\n  print x[0]\n", "line 3: 'x' is not an array"},
    {"func main\n  let s = [\"a\"]\n  s[0] = 1\n", "line 3: cannot assign string elements yet"},
    {"func main\n  let s = [1]\n  s[0] 1\n", "line 3: expected = after the index"},
    {"func main\n  while 0\n    if 1\n      print \"a\"\n  else\n    print \"b\"\n",
     "line 5: unknown variable 'else'"},
    {"func main\n  3 + 4\n", "line 2: cannot parse statement"},
    {"func main\n  \"text\"\n", "line 2: cannot parse statement"},
    {"func main\n  return \"s\"\n", "line 2: string results are not supported yet"},
    // Expressions.
    {"func main\n  if \"a\" == 1\n",
     "line 2: cannot compare strings: there is no string "
     "comparison in the ABI (compare an index, a length or a "
     "numeric field instead)"},
    {"func main\n  let n = 1\n  let c = count(n)\n", "line 3: count() needs an array"},
    {"func main\n  let c = count(xs + 1)\n", "line 2: unknown variable 'count'"},
    {"func f(a)\n  return a\nfunc main\n  f(\"s\")\n",
     "line 4: string arguments are not supported yet"},
    {"func f(a, b)\n  return a\nfunc main\n  f(1)\n", "line 4: f expects 2 arguments, got 1"},
    {"func main\n  let a = []\n", "line 2: empty arrays are not supported"},
    {"func main\n  let a = [1, \"b\"]\n", "line 2: array elements must share a type"},
    {"func main\n  let a = [1 < 2]\n", "line 2: array elements must be plain numbers"},
    {"func main\n  let a = [2 + 3]\n", "line 2: array elements must be numeric literals"},
    {"func main\n  let xs = [\"a\"]\n  let ys = [xs[0]]\n",
     "line 3: string array elements must be strings whose address is known when compiling "
     "(literals, constants, buffers)"},
    {"func main\n  let a = 1 +\n", "line 2: expression expected"},
    {"func main\n  let a = )\n", "line 2: unexpected token ')'"},
    // Strings where numbers belong: refused when compiling, never left to trap at run time.
    {"func main\n  let a = \"s\" + 1\n", "line 2: '+' needs numbers, not a string"},
    {"func main\n  let a = 2 * \"s\"\n", "line 2: '*' needs numbers, not a string"},
    {"func main\n  let a = \"s\" % 2\n", "line 2: '%' needs numbers, not a string"},
    {"func main\n  let a = -\"s\"\n", "line 2: '-' needs a number, not a string"},
    {"func main\n  let a = not \"s\"\n", "line 2: 'not' needs a number, not a string"},
    {"func main\n  let a = \"s\" and 1\n", "line 2: 'and' needs numbers, not a string"},
    {"func main\n  let a = 1 or \"s\"\n", "line 2: 'or' needs numbers, not a string"},
    {"func main\n  let a = abs(\"s\")\n", "line 2: abs needs a number, not a string"},
    {"buf b 8\nfunc main\n  let a = b - 1\n", "line 3: '-' needs numbers, not a string"},
    {"func main\n  if \"s\"\n", "line 2: a condition must be a number, not a string"},
    {"func main\n  while \"s\"\n", "line 2: a condition must be a number, not a string"},
    {"func main\n  exit \"s\"\n", "line 2: exit needs a number, not a string"},
    {"func main\n  loop i from 0 to \"s\"\n",
     "line 2: a loop bound must be a number, not a string"},
    {"func main\n  let xs = [1]\n  let a = xs[\"s\"]\n",
     "line 3: an array index must be a number, not a string"},
    {"func main\n  let xs = [1]\n  xs[0] = \"s\"\n",
     "line 3: an element of a number array must be a number"},
    {"func main\n  let a = scrollpos(\"s\")\n", "line 2: scrollpos needs a number, not a string"},
    // Names are found in the function first; what one function binds is not seen in another.
    {"func f\n  let s = \"x\"\nfunc main\n  print s\n", "line 4: unknown variable 's'"},
    {"func f\n  buf b 8\nfunc main\n  strcopy b \"x\"\n",
     "line 4: expected: strcopy <buf name> <string>"},
    {"func f\n  let xs = [1, 2]\nfunc main\n  let n = count(xs)\n",
     "line 4: count() needs an array"},
    {"func f\n  field 1 name 8\nfunc main\n  print name\n", "line 4: unknown variable 'name'"},
    {"func f(x)\n  return x\nfunc main\n  print x\n", "line 4: unknown variable 'x'"},
    // Built-ins.
    {"func main\n  let a = appopen(3)\n", "line 2: expected a string"},
    {"func main\n  let n = 3\n  let a = fieldlen(n)\n",
     "line 3: fieldlen needs a literal field id"},
    {"func main\n  let a = fieldlen(0)\n",
     "line 2: fieldlen: the id must be between 1 and 8 (ids are small)"},
    {"func main\n  let a = fieldlen 9\n",
     "line 2: fieldlen: the id must be between 1 and 8 (ids are small)"},
    {"func main\n  let a = fieldlen(1e300)\n",
     "line 2: fieldlen: the id must be between 1 and 8 (ids are small)"},
    {"func main\n  let a = fetchgot(\"j\")\n", "line 2: fetchgot needs a job id"},
    {"func main\n  let a = themeColor(\"r\")\n", "line 2: tcol needs a colour role number"},
    {"func main\n  let a = textw(\"t\", 3)\n", "line 2: expected: textw(<string>, <style>)"},
    {"func main\n  let a = dataread(\"n\", nobuf)\n",
     "line 2: expected: dataread(<name>, <buf name>)"},
    {"func main\n  field 1 f 16\n  let a = dataread(\"n\", f)\n",
     "line 3: dataread needs a buffer declared with `buf`"},
    {"func main\n  let s = \"x\"\n  let a = fetchfile(1, s)\n",
     "line 3: fetchfile needs a buffer declared with `buf`"},
    {"func main\n  let a = storereport(1, 2)\n",
     "line 2: expected: storereport(<job>, <buf name>)"},
    {"func main\n  let a = installoutput(1)\n",
     "line 2: expected: installoutput(<job>, <buf name>)"},
    // Buffer statements.
    {"func main\n  buf\n", "line 2: expected: buf <name> <capacity>"},
    {"func main\n  buf b\n", "line 2: buf needs a capacity in bytes"},
    {"func main\n  buf b 1\n", "line 2: buf capacity must be 2..4096 bytes"},
    {"func main\n  buf b 5000\n", "line 2: buf capacity must be 2..4096 bytes"},
    {"func main\n  buf b 1e300\n", "line 2: buf capacity must be 2..4096 bytes"},
    {"func main\n  buf b 8 extra\n", "line 2: unexpected 'extra' after buf"},
    {"buf b\nfunc main\n", "line 1: expected: buf <name> <capacity>"},
    {"buf 3 4\nfunc main\n", "line 1: expected: buf <name> <capacity>"},
    {"buf b 4097\nfunc main\n", "line 1: buf capacity must be 2..4096 bytes"},
    {"func main\n  strcopy\n", "line 2: expected: strcopy <buf name> <string>"},
    {"func main\n  field 1 f 8\n  strcopy f \"x\"\n",
     "line 3: strcopy needs a buffer declared with `buf`"},
    {"func main\n  buf b 8\n  strcopy b 3\n", "line 3: expected a string"},
    {"func main\n  storetext 1 2 3 nob\n",
     "line 2: expected: storetext <job> <index> <field> <buf name>"},
    {"func main\n  let s = \"x\"\n  storetext 1, 2, 3, s\n",
     "line 3: storetext needs a buffer declared with `buf`"},
    {"func main\n  fmt nob 1\n", "line 2: expected: fmt <buf name> <value> [decimals]"},
    {"func main\n  field 1 f 8\n  fmt f 1\n", "line 3: fmt needs a buffer declared with `buf`"},
    {"func main\n  buf b 8\n  fmt b \"x\"\n", "line 3: fmt needs a number"},
    {"func main\n  buf b 8\n  fmt b 1 4\n", "line 3: fmt decimals must be 0..3"},
    {"func main\n  buf b 8\n  fmt b 1 1e300\n", "line 3: fmt decimals must be 0..3"},
    {"func main\n  buf b 8\n  fmt b 1 2 \"s\" 4\n", "line 3: unexpected '4' after fmt"},
    // UI and drawing statements.
    {"func main\n  uitheme \"dark\"\n", "line 2: uitheme needs a number: 0 dark, 1 light"},
    {"func main\n  fab add\n", "line 2: expected: fab <id> <icon> [small|large] [tonal|outlined]"},
    {"func main\n  fab 1 add huge\n", "line 2: unexpected 'huge' after fab"},
    {"func main\n  iconbutton\n", "line 2: expected: iconbutton <id> <icon> [variant] [size]"},
    {"func main\n  iconbutton 1 add glowing\n", "line 2: unknown icon button variant 'glowing'"},
    {"func main\n  field\n", "line 2: expected: field <id> <name> <capacity> [hint]"},
    {"func main\n  field 1 2 3\n", "line 2: field needs a variable name"},
    {"func main\n  field 1 f\n", "line 2: field needs a buffer capacity in bytes"},
    {"func main\n  field 1 f 1\n",
     "line 2: field capacity must leave room for at least one byte and the NUL"},
    {"func main\n  field 1 f 4000000000\n", "line 2: field capacity must be at most 1048576 bytes"},
    {"func main\n  field 1 f 8 \"hint\" password multiline\n",
     "line 2: unexpected 'multiline' after field"},
    {"func main\n  text \"a\" title 1 2 3\n", "line 2: unexpected '3' after text"},
    {"func main\n  text\n", "line 2: expression expected"},
    {"func main\n  button 1 2\n", "line 2: expected a string"},
    {"func main\n  text \"a\" title x\n", "line 2: unexpected 'x' after text"},
    {"func main\n  divider \"s\"\n", "line 2: unexpected '\"s\"' after divider"},
    {"func main\n  icon back \"a\\n\\tb\\\"\x01\"\n",
     "line 2: unexpected '\"a\\n\\tb\\\"\\x01\"' after icon"},
    {"func main\n  spacer 8 5000000000\n",
     "line 2: number out of range for a 32-bit word: 5000000000"},
    {"func main\n  fab 1e20 add\n", "line 2: number out of range for a 32-bit word: 1e20"},
    {"func main\n  appbar \"t\" search 70000\n",
     "line 2: appbar: the trailing id must be 0..65535"},
    {"func main\n  let s = \"x\"\n  spacer s\n", "line 3: expected a number, not a string"},
    {"func main\n  win 3 4\n", "line 2: win needs a title string"},
    {"func main\n  text 1 2 3\n", "line 2: text needs a string"},
    {"func main\n  text 1 2 (1 + 2)\n", "line 2: text needs a string"},
    {"func main\n  rect 1 \"s\"\n", "line 2: unexpected string argument"},
    {"func main\n  line 1 2 3 4 5 6 7\n", "line 2: too many arguments"},
    {"func main\n  line 1 2 3 4 5 6 (3 + 4)\n", "line 2: too many arguments"},
    {"func main\n  rect 0 0 5000000000 1 0\n",
     "line 2: number out of range for a 32-bit word: 5000000000"},
    {"func main\n  rect 1, 2\n", "line 2: unexpected token ','"},
    {"func main\n  let g = 1\n  line 0 40 + g * 40 0 0\n",
     "line 3: unexpected '+' after 40: an operand that goes on after a number needs parentheses, "
     "as in (40 + ...)"},
    // A statement that owns a block has one.
    {"func main\n", "line 1: func main needs a block: indent the lines below it deeper than it"},
    {"func main\n  func inner\n  print \"x\"\n",
     "line 2: func inner needs a block: indent the lines below it deeper than it"},
    {"func main\n  if 1\n  print \"a\"\n",
     "line 2: if needs a block: indent the lines below it deeper than it"},
    {"func main\n  if 1\n    print \"a\"\n  else\n  print \"b\"\n",
     "line 4: else needs a block: indent the lines below it deeper than it"},
    {"func main\n  if 0\n    print \"a\"\n  else if 1\n\n  print \"b\"\n",
     "line 4: else if needs a block: indent the lines below it deeper than it"},
    {"func main\n  while 0\n",
     "line 2: while needs a block: indent the lines below it deeper than it"},
    {"func main\n  loop i from 0 to 3\n  print \"a\"\n",
     "line 2: loop needs a block: indent the lines below it deeper than it"},
    // The condition of an else if is compiled like any other.
    {"func main\n  if 0\n    print \"a\"\n  else if \"s\"\n    print \"b\"\n",
     "line 4: a condition must be a number, not a string"},
    {"func main\n  if 0\n    print \"a\"\n  else if nope\n    print \"b\"\n",
     "line 4: unknown variable 'nope'"},
};

// Adds nothing to the GoogleTest base but the parameter type, which is what GetParam returns in
// the test body. GoogleTest builds a fresh fixture object for a test, so one case can't leave
// anything behind for the next.
class ErrTable : public ::testing::TestWithParam<ErrCase> {};

// Runs once per table entry. The checks are EXPECT rather than ASSERT, so a source that compiles
// by mistake still goes on to the message comparison and the log shows both results.
TEST_P(ErrTable, OneLine) {
    const ErrCase& c = GetParam();
    const Compiled r = compileSrc(c.src);
    // Checked apart from the text: a compile that filled in a message but still reported success
    // would pass the comparison below.
    EXPECT_FALSE(r.ok);
    // Compares characters, not pointers, since err is a std::string, and the match must be exact.
    // The source is printed on a mismatch because the generated test name carries just an index,
    // which doesn't tell a reader which program failed.
    EXPECT_EQ(r.err, c.err) << c.src;
    // Keeps the message to one line even if a table entry were written with a line break in it.
    // The icon case shows why it matters: its literal holds escapes and a raw 0x01 byte, and the
    // message must quote them as visible \n, \t and \x01, not as the characters themselves.
    EXPECT_EQ(r.err.find('\n'), std::string::npos);
}

// Without this line the TEST_P body has no cases to run. ValuesIn copies the entries, which is
// fine for bare pointers because string literals live as long as the program. Test names end in
// the zero-based position in the table, as in Sources/ErrTable.OneLine/0, so inserting an entry
// shifts the names of those after it.
INSTANTIATE_TEST_SUITE_P(Sources, ErrTable, ::testing::ValuesIn(kCases));

// The limits: each is a "line N: ..." error, never a crash or an allocation without bound.
TEST(Limits, NestingSizesAndSlots) {
    // Puts n pairs of parentheses around a single 1, so depth is the one thing that varies:
    // nested(2) gives "let a = ((1))". The brackets balance, which rules out the "never closed"
    // error as the reason for a refusal.
    auto nested = [](int n) {
        return "func main\n  let a = " + std::string(n, '(') + "1" + std::string(n, ')') + "\n";
    };
    // 150 is well past the limit of 100 and 90 below is well under it. The pair shows that deep
    // input is refused and reasonable input accepted, but does not pin the exact level at which
    // the change happens.
    const std::string deep = nested(150);
    EXPECT_EQ(compileSrc(deep).err,
              "line 2: the expression is nested too deeply (more than 100 levels)");
    // Reaches the same limit without any brackets: a chain of unary minus signs nests too, as each
    // one applies to the whole rest of the expression. A depth count kept for parentheses alone
    // would miss this case.
    std::string minus = "func main\n  let a = ";
    for (int i = 0; i < 150; ++i) minus += "- ";
    EXPECT_EQ(compileSrc(minus + "1\n").err,
              "line 2: the expression is nested too deeply (more than 100 levels)");
    // The counterpart to the refusals above: a limit set too low, or a depth count that is too
    // high, would fail here.
    EXPECT_TRUE(compileSrc(nested(90)).ok);

    std::string blocks = "func main\n";
    // The if for i stands on line i + 2, indented by 2 * i + 2 spaces, so each one opens a block
    // inside the one before.
    for (int i = 0; i < 120; ++i) blocks += std::string(2 * i + 2, ' ') + "if 1\n";
    EXPECT_EQ(compileSrc(blocks).err,
              "line 102: blocks are nested too deeply (more than 100 levels)");

    // One byte over the limit: 1048576 + 1. The parentheses around the shift are needed, since +
    // binds tighter than << and 1 << 20 + 1 would be 2097152.
    const std::string longStr = "func main\n  print \"" + std::string((1 << 20) + 1, 'a') + "\"\n";
    EXPECT_EQ(compileSrc(longStr).err, "line 2: string literal too long (more than 1048576 bytes)");

    // 70 text fields of 1 MiB: the 65th passes the data limit of 64 MiB.
    std::string fields = "func main\n";
    // The names differ while the id stays 1, so the capacities are what adds up. Field i stands on
    // line i + 1.
    for (int i = 1; i <= 70; ++i) fields += "  field 1 f" + std::to_string(i) + " 1048576\n";
    EXPECT_EQ(compileSrc(fields).err,
              "line 66: the data segment is too large (more than 67108864 bytes)");

    std::string slots = "func big\n  let a = 1";
    // A long sum is flat, not nested, so it must get past the depth limit and fail on size
    // instead. 600000 additions are fewer than 1048576, so the case relies on an added "+1" taking
    // about two slots; folding the constants while compiling would make the error go away.
    for (int i = 0; i < 600000; ++i) slots += "+1";
    EXPECT_EQ(compileSrc(slots + "\n").err,
              "line 2: function 'big' needs more than 1048576 slots (split it into smaller "
              "functions)");

    // One byte over the limit, taken from the compiler's own constant. The expected text below
    // spells the number out, so a change to the constant has to be matched there.
    std::string huge(qor::qels::kMaxSourceBytes + 1, ' ');
    huge[10] = '\n';
    // The text is blank and so has no func either, but the size error must win over "no func in
    // the source".
    EXPECT_EQ(compileSrc(huge).err, "line 2: the source is too large (more than 16777216 bytes)");
}

}  // namespace
