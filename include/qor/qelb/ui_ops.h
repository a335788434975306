// The words that cross the machine in the declarative UI calls: the command codes and their
// companion values, the present block and the layout of its result words. The machine carries
// these words between the program and its host and interprets none of them except the guard
// of the present call.
//
// A command is one SYS_UI_CMD call of six argument words {op, a, b, c, d, s1}, handed on
// unchanged as UiHost::uiCmd(op, a, b, c, d, mem, s1); s1 is the guest address of the
// command's NUL-terminated text (0 when it has none). SYS_UI_PRESENT passes the 30-word block
// as its argument words and gets the block back in the same slots; the machine stages it at
// the top of guest memory for UiHost::uiPresent. SYS_UI_RESULT reads one word of the host's
// last block.
#pragma once

#include <cstdint>

namespace qor::qelb {

enum UiOp : uint32_t {
    UI_OP_END = 0,
    UI_OP_COLUMN = 1,
    UI_OP_ROW = 2,
    UI_OP_STACK = 3,
    UI_OP_PADDING = 4,
    UI_OP_CENTER = 5,
    UI_OP_EXPAND = 6,
    UI_OP_SIZED = 7,
    UI_OP_SCROLL = 8,
    UI_OP_TEXT = 9,
    UI_OP_BUTTON = 10,
    UI_OP_CARD = 11,
    UI_OP_LISTTILE = 12,
    UI_OP_SWITCH = 13,
    UI_OP_DIVIDER = 14,
    UI_OP_ICON = 15,
    UI_OP_SPACER = 16,
    UI_OP_APPBAR = 17,
    UI_OP_IMAGE = 18,
    UI_OP_PROGRESS = 19,
    UI_OP_ANIMATED = 20,
    UI_OP_ROUTE = 21,
    UI_OP_TAP = 22,
    UI_OP_TEXTFIELD = 23,
    UI_OP_NAVRAIL = 24,
    UI_OP_NAVBAR = 25,
    UI_OP_FAB = 26,
    UI_OP_ICONBUTTON = 27,
    UI_OP_COUNT = 28,  // number of codes; not a command
};

// Operand values of UI_OP_FAB.
enum FabVariant : uint32_t { FAB_FILLED = 0, FAB_TONAL = 1, FAB_OUTLINED = 2 };
// Operand values of UI_OP_ICONBUTTON.
enum IconButtonVariant : uint32_t {
    ICONBTN_STANDARD = 0,
    ICONBTN_FILLED = 1,
    ICONBTN_TONAL = 2,
    ICONBTN_OUTLINED = 3,
};
// Bit set of UI_OP_NAVRAIL and UI_OP_NAVBAR.
enum NavFlag : uint32_t { NAV_LABELS_ALWAYS = 1, NAV_INDICATOR = 2 };
// Bit set of UI_OP_TEXTFIELD.
enum TextFieldFlag : uint32_t { TF_MULTILINE = 1, TF_PASSWORD = 2 };

// The present block: 30 words of 32 bits, staged in the top kPresentStageBytes of guest
// memory (at guest address size - 256; the 136 bytes above the block are left alone).
constexpr uint32_t kPresentResultWords = 30;
constexpr uint32_t kPresentStageBytes = 256;

// Layout of the block as the host returns it. Word 0 is also the present call's value; words
// 1-15 and 18 are agreed between a host and the programs written for it.
constexpr uint32_t kShowResultWords = 27;    // words 0-26: results written by the host
constexpr uint32_t kShowSubmittedWord = 16;  // id of the text field whose input was submitted
constexpr uint32_t kShowCaretWord = 17;      // caret position
constexpr uint32_t kShowTextLenWord = 18;    // text length of field n (1..8) in word 18 + n
constexpr uint32_t kShowFieldLenWords = 8;
constexpr uint32_t kShowGeometryWords = 3;  // words 27-29: geometry of the surface
constexpr uint32_t kShowCanvasWWord = 27;
constexpr uint32_t kShowCanvasHWord = 28;
constexpr uint32_t kShowDprMilliWord = 29;  // device-pixel ratio x 1000
constexpr uint32_t kShowBlockWords = 30;
static_assert(kShowBlockWords == kPresentResultWords, "one block layout");
static_assert(kShowResultWords + kShowGeometryWords == kShowBlockWords, "words 0-29");
static_assert(kShowTextLenWord + kShowFieldLenWords < kShowResultWords, "field lengths");

}  // namespace qor::qelb
