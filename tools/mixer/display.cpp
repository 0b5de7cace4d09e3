/*
 * Paints one whole frame for each call of draw: erase, the title, then either the sliders, curve
 * and headroom or the text about missing controls, and last the message and help rows before
 * refresh. Card settings reach the sliders through value_of and the curve through output_of and
 * view_of; both paths count a missing preamp as 0 dB. The constructor finds out once whether there
 * are colours, and paint picks a colour pair or a plain attribute from that. The helpers that read
 * the settings dereference them unchecked, so draw tests for them first.
 */
#include "mixer/display.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <curses.h>

#include "core/cli.h"
#include "mixer/scale.h"

namespace corvalune::tool {

namespace {

// Rows of the screen.
constexpr int kTitleRow = 0, kFocusRow = 1, kSliderTop = 2, kSliderRows = 10;
// Each block starts where the one above ends: values on row 12, labels on 13, the curve on 14 to
// 20, headroom on 21, messages on 22 and help on 23. That fills 24 rows, so one more row in any
// block pushes the help line off such a screen.
constexpr int kValueRow = kSliderTop + kSliderRows, kLabelRow = kValueRow + 1;
constexpr int kCurveTop = kLabelRow + 1, kCurveRows = 7;
constexpr int kHeadroomRow = kCurveTop + kCurveRows, kMessageRow = kHeadroomRow + 1;
constexpr int kHelpRow = kMessageRow + 1;
// Columns: the dB axis, then six columns a slider, the preamp after a gap.
constexpr int kAxisWidth = 5, kSlotWidth = 6, kPreampGap = 2;
// As wide as all the band slots together, so the curve lies under the band sliders and leaves the
// preamp's columns free.
constexpr int kCurveWidth = kSlotWidth * static_cast<int>(kBands);

// Numbering starts at 1 because curses reserves pair 0 for the terminal's default colours.
enum colour_pair : short { title = 1, raised, lowered, focus, curve, warning };

// The slot's first column: slot 0 starts at 5 and slot 3 at 23.
int slot_x(std::size_t slot)
{
    return kAxisWidth + kSlotWidth * static_cast<int>(slot) +
           (slot == kPreampSlot ? kPreampGap : 0);
}

// "+3", "-24", "+0" (never "-0"); with a tenth: "-8.5".
std::string db_text(double db, bool tenths = false)
{
    char text[16];
    const double shown = std::fabs(db) < (tenths ? 0.05 : 0.5) ? 0.0 : db;
    if (tenths)
        std::snprintf(text, sizeof text, "%+.1f", shown);
    else
        std::snprintf(text, sizeof text, "%+.0f", shown);
    return text;
}

std::string slot_label(std::size_t slot)
{
    return slot == kPreampSlot ? "Pre" : hz_text(band_centres()[slot]);
}

// The slot's level and whether the card has its control.
struct slot_value {
    double db = 0;
    bool present = false;
};

// A card without a preamp control gives 0 dB and present = false, so callers must look at present
// before they show the level.
slot_value value_of(const card_settings &s, std::size_t slot)
{
    if (slot == kPreampSlot)
        return {s.preamp_db.value_or(0), s.preamp_db.has_value()};
    return {s.gains[slot], s.has_band[slot]};
}

// The preamp is shown with tenths, the bands in whole dB.
std::string value_text(std::size_t slot, const slot_value &v)
{
    if (!v.present)
        return "--";
    return slot == kPreampSlot ? db_text(v.db, true) : db_text(v.db);
}

// text centred in the slot's four inner columns.
void centred(int row, std::size_t slot, const std::string &text, attr_t attrs)
{
    // An odd remainder goes to the left: "+3" and "-24" both start at the second inner column.
    // Texts of four characters or more start at the first.
    const int x = slot_x(slot) + 1 + std::max(0, (4 - static_cast<int>(text.size()) + 1) / 2);
    attron(attrs);
    mvaddstr(row, x, text.c_str());
    attroff(attrs);
}

// Long texts wrapped on word ends over the rows from `row`.
int wrapped(int row, const std::string &text)
{
    // The floor of 20 keeps the width positive on a very narrow terminal; a width of 0 or less
    // would break the loop's progress.
    const std::size_t width = static_cast<std::size_t>(std::max(COLS - 2, 20));
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = std::min(text.size(), at + width);
        if (end < text.size()) {
            // The search includes position end itself, so a word that just fills the width stays
            // on the row. With no blank after at, as in an overlong word, the text is cut at the
            // width.
            const std::size_t blank = text.rfind(' ', end);
            if (blank != std::string::npos && blank > at)
                end = blank;
        }
        mvaddstr(row++, 1, text.substr(at, end - at).c_str());
        at = end;
        // Blanks at the break are dropped, so the next row starts with a word.
        while (at < text.size() && text[at] == ' ')
            at++;
    }
    return row;
}

} // namespace

mixer_display::mixer_display()
{
    if (!has_colors())
        return;
    colours_ = true;
    start_color();
    // Has to come before the pairs below, where -1 stands for the terminal's own background.
    use_default_colors();
    init_pair(title, COLOR_CYAN, -1);
    init_pair(raised, COLOR_GREEN, -1);
    init_pair(lowered, COLOR_BLUE, -1);
    init_pair(focus, COLOR_BLACK, COLOR_YELLOW);
    init_pair(curve, COLOR_YELLOW, -1);
    init_pair(warning, COLOR_RED, -1);
}

namespace {

// A colour where the terminal has them, else the plain attribute.
attr_t paint(bool colours, colour_pair pair, attr_t plain = A_NORMAL)
{
    // With colours the plain attribute is ignored, so the A_BOLD or A_REVERSE that callers pass
    // shows only on terminals without them.
    return colours ? static_cast<attr_t>(COLOR_PAIR(pair)) : plain;
}

void draw_title(const mixer_model &model, const std::string &card_name, bool colours)
{
    const std::string left = "corvalune-mixer  card " + std::to_string(model.card()) + ": " +
                             card_name;
    attron(paint(colours, title, A_BOLD));
    mvaddnstr(kTitleRow, 1, left.c_str(), COLS - 2);
    attroff(paint(colours, title, A_BOLD));
    if (!model.settings())
        return;
    // "ON " is padded to the length of "OFF", so the right-aligned text does not shift when the
    // equalizer is switched.
    const std::string right = std::string("Equalizer ") +
                              (model.settings()->enabled ? "ON " : "OFF") + "  Setting " +
                              model.active_setting();
    mvaddstr(kTitleRow, std::max(0, COLS - 1 - static_cast<int>(right.size())), right.c_str());
}

void draw_focus(const mixer_model &model)
{
    const std::size_t slot = model.selected();
    const slot_value v = value_of(*model.settings(), slot);
    const std::string what = slot == kPreampSlot
                                 ? "Preamp"
                                 : std::string(band_label(slot)) + " band";
    const std::string text = "Item: " + what + ": " +
                             (v.present ? value_text(slot, v) + " dB" : "no control");
    mvaddstr(kFocusRow, 1, text.c_str());
}

// One slider: its frame, and the cells from the 0 dB row to its level.
void draw_slider(std::size_t slot, const slot_value &v, bool in_focus, bool colours)
{
    const int x = slot_x(slot);
    // Taking the smaller and the larger of the two rows serves boosts and cuts alike: with zero at
    // row 5 and level at row 2, rows 2 to 5 are filled. A level of 0 dB still fills its one row,
    // while a missing control shows only the "--" mark.
    const int zero = slider_row(0, kSliderRows), level = slider_row(v.db, kSliderRows);
    const attr_t fill = paint(colours, v.db > 0 ? raised : lowered, A_BOLD);
    for (int r = 0; r < kSliderRows; r++) {
        const bool filled = v.present && r >= std::min(zero, level) && r <= std::max(zero, level);
        const char *cells = filled ? "##" : (r == zero ? "--" : "  ");
        mvaddstr(kSliderTop + r, x + 1, in_focus ? ">" : "|");
        if (filled)
            attron(fill);
        mvaddstr(kSliderTop + r, x + 2, cells);
        if (filled)
            attroff(fill);
        mvaddstr(kSliderTop + r, x + 4, in_focus ? "<" : "|");
    }
}

void draw_sliders(const mixer_model &model, bool colours)
{
    // Dividing by the number of rows less one puts kGainMax on the top row and kGainMin on the
    // bottom one.
    for (int r = 0; r < kSliderRows; r++)
        mvaddstr(kSliderTop + r, 0,
                 db_text(kGainMax - (kGainMax - kGainMin) * r / (kSliderRows - 1)).c_str());
    for (std::size_t slot = 0; slot < kSlots; slot++) {
        const slot_value v = value_of(*model.settings(), slot);
        const bool in_focus = slot == model.selected();
        draw_slider(slot, v, in_focus, colours);
        const attr_t mark = in_focus ? paint(colours, focus, A_REVERSE) : A_NORMAL;
        centred(kValueRow, slot, value_text(slot, v), mark);
        centred(kLabelRow, slot, slot_label(slot), mark | A_BOLD);
    }
}

output_response output_of(const card_settings &s)
{
    return {s.gains, s.preamp_db.value_or(0), s.enabled};
}

// rows must hold at least kCurveRows strings; view_of asks curve_rows for that many.
void draw_curve(const card_settings &s, const std::vector<std::string> &rows, bool colours)
{
    for (int r = 0; r < kCurveRows; r++) {
        mvaddstr(kCurveTop + r, 0,
                 db_text(kGainMax - (kGainMax - kGainMin) * r / (kCurveRows - 1)).c_str());
        attron(paint(colours, curve, A_BOLD));
        mvaddstr(kCurveTop + r, kAxisWidth, rows[static_cast<std::size_t>(r)].c_str());
        attroff(paint(colours, curve, A_BOLD));
    }
    const int x = slot_x(kPreampSlot) + 1;
    mvaddstr(kCurveTop, x, "output");
    mvaddstr(kCurveTop + 1, x, "48 kHz");
    mvaddstr(kCurveTop + 2, x, "with");
    mvaddstr(kCurveTop + 3, x, "preamp");
    if (!s.enabled)
        mvaddstr(kCurveTop + 4, x, "(EQ off)");
}

void draw_headroom(const headroom &h, bool colours)
{
    std::string text = "Highest point " + db_text(h.peak_db, true) + " dB";
    // A negative peak_freq means there is no frequency to name.
    if (h.peak_freq >= 0)
        text += " at " + hz_text(h.peak_freq, true, 3);
    char left[64];
    // The limit is half of the last digit shown: -0.03 reads "headroom left 0.0 dB", with fabs
    // removing the minus sign, while -0.3 reads "clips: 0.3 dB over full scale".
    if (h.left_db >= -0.05)
        std::snprintf(left, sizeof left, ", headroom left %.1f dB", std::fabs(h.left_db));
    else
        std::snprintf(left, sizeof left, ", clips: %.1f dB over full scale", -h.left_db);
    text += left;
    const attr_t attrs = h.left_db >= -0.05 ? A_NORMAL : paint(colours, warning, A_BOLD);
    attron(attrs);
    mvaddnstr(kHeadroomRow, 1, text.c_str(), COLS - 2);
    attroff(attrs);
}

void draw_preset_list(const mixer_widget &widget, bool colours)
{
    const auto &list = widget.preset_list();
    const int top = kSliderTop, rows = kHeadroomRow - kSliderTop, left = 4, width = 72;
    // The list is laid over sliders and curve already drawn, so its area of 19 rows is blanked
    // first.
    for (int r = 0; r < rows; r++)
        mvaddstr(top + r, left, std::string(static_cast<std::size_t>(width), ' ').c_str());
    mvaddstr(top, left + 1, "Presets: Up/Down choose, Enter puts it on the card, Esc closes");
    if (list.empty())
        mvaddstr(top + 2, left + 2, "(no presets)");
    const int shown = rows - 2;
    const std::size_t focus_at = widget.preset_in_focus();
    // Scrolls just far enough to keep the focus on the last line: 17 presets fit, so a focus at
    // index 20 makes index 4 the first one shown.
    const std::size_t first =
        focus_at >= static_cast<std::size_t>(shown) ? focus_at + 1 - shown : 0;
    for (int i = 0; i < shown && first + i < list.size(); i++) {
        const listed_preset &p = list[first + i];
        char line[128];
        std::snprintf(line, sizeof line, " %-16s %s%s", p.name.c_str(), p.builtin ? "" : "(yours) ",
                      p.description.c_str());
        const attr_t attrs = first + i == focus_at ? paint(colours, focus, A_REVERSE) : A_NORMAL;
        attron(attrs);
        mvaddnstr(top + 2 + i, left + 1, line, width - 2);
        attroff(attrs);
    }
}

void draw_missing(const mixer_model &model, bool colours)
{
    attron(paint(colours, warning, A_BOLD));
    // wrapped returns the row after its last line; adding 1 below leaves a blank row before the
    // hint.
    const int row = wrapped(3, model.problem());
    attroff(paint(colours, warning, A_BOLD));
    wrapped(row + 1, std::string(kCreateControlsHint) + "; this view follows the card and "
                                                        "shows them when they appear.");
}

} // namespace

// The returned reference points into the cache and holds only until a call with a different output
// replaces it. The cache is mutable so that the const draw can fill it.
const mixer_display::response_view &mixer_display::view_of(const output_response &output) const
{
    if (!view_ || !(view_->of == output))
        view_ = response_view{output, curve_rows(output, kCurveWidth, kCurveRows),
                              headroom_of(output)};
    return *view_;
}

void mixer_display::draw(const mixer_widget &widget, const std::string &card_name) const
{
    const mixer_model &model = widget.model();
    erase();
    draw_title(model, card_name, colours_);
    if (!model.settings()) {
        draw_missing(model, colours_);
    } else {
        draw_focus(model);
        draw_sliders(model, colours_);
        const response_view &view = view_of(output_of(*model.settings()));
        draw_curve(*model.settings(), view.rows, colours_);
        draw_headroom(view.room, colours_);
        // Comes after the sliders and the curve, which would otherwise overwrite the list.
        if (widget.current() == mixer_widget::view::preset_list)
            draw_preset_list(widget, colours_);
    }
    std::string message = widget.message();
    // The name prompt replaces any message, and a message from the widget goes before the model's
    // problem. Without settings the problem is left out here, since draw_missing has already shown
    // it.
    if (widget.current() == mixer_widget::view::name_prompt)
        message = "Save the gains as preset (Enter saves, Esc cancels): " + widget.name_typed();
    else if (message.empty() && !model.problem().empty() && model.settings())
        message = model.problem() + ": " + kCreateControlsHint;
    // Limited to the screen's width, because curses would carry a longer text on into the help
    // row.
    mvaddnstr(kMessageRow, 1, message.c_str(), COLS - 2);
    attron(A_REVERSE);
    mvaddstr(kHelpRow, 0, " ");
    mvaddnstr(kHelpRow, 1, help_line().c_str(), COLS - 1);
    attroff(A_REVERSE);
    refresh();
}

} // namespace corvalune::tool
