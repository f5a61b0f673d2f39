#pragma once
// A window's placement and the values of its simple input controls, kept in
// the user's registry between runs under
//   Software\<company key>\<application name>
// with the placement as the binary value <form name>WindowPlacement and the
// control values as texts in the subkey <form name>.
//
// The walk visits the form's child widgets in their order (QObject::children)
// and takes, of each, the first rule that fits:
//   QLineEdit            <name>           its text
//   QCheckBox            <name>           "1"/"0"; after restoring, clicked(bool) is emitted
//   QRadioButton         <name>           "1"/"0"; after restoring, clicked(bool) is emitted
//   QSpinBox             <name>           its value in decimal
//   QComboBox            <name>           its current index (-1: none); after restoring,
//                                         activated(int) is emitted
//   QTableView, QTreeView <name>Column<i>Width, one per column
//   (the list view, TListViewEx, keeps its own settings and is left alone)
//   panel                nothing of its own; its children are walked the same way
// A panel is a TPanel (or a class derived from it), or a widget whose class is
// plain QWidget or QFrame, such as a main window's central widget. Every other
// widget, and whatever lies inside it (group boxes, tab widgets, splitters),
// is skipped, as are widgets without an object name and separate windows.
//
// The "OnClick"/"OnChange" handlers of the persisted design are the slots
// connected to clicked(bool) and activated(int): those are the signals a user's
// click raises, so a restored value reaches the same code as a click would,
// with the control as sender(). The state-change signals (toggled,
// currentIndexChanged …) fire by themselves when the value changes.
#include <QFrame>
#include <QRect>

#include <array>
#include <cstdint>
#include <string>

class QWidget;

enum TFormBorderStyle {
    bsNone,
    bsSingle,
    bsSizeable,
    bsDialog,
    bsToolWindow,
    bsSizeToolWin
};

// Only sizeable windows keep their placement.
[[nodiscard]] constexpr bool KeepsPlacement(TFormBorderStyle style) noexcept
{
    return style == bsSizeable || style == bsSizeToolWin;
}

class TPanel : public QFrame {
    Q_OBJECT
public:
    explicit TPanel(QWidget* parent = nullptr) : QFrame(parent) {}
};

// The 44-byte placement record: length (44), flags, show command (1 normal,
// 2 minimised, 3 maximised), the minimised and maximised positions (-1, -1:
// none) and the normal rectangle (left, top, right, bottom; right and bottom
// exclusive), every field a little-endian 32-bit integer.
struct TWindowPlacement final {
    std::int32_t Length = 44;
    std::int32_t Flags = 0;
    std::int32_t ShowCmd = 1;
    std::int32_t MinX = -1, MinY = -1;
    std::int32_t MaxX = -1, MaxY = -1;
    std::int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
    bool operator==(const TWindowPlacement&) const = default;
};
constexpr std::int32_t SW_SHOWNORMAL = 1;
constexpr std::int32_t SW_SHOWMINIMIZED = 2;
constexpr std::int32_t SW_SHOWMAXIMIZED = 3;
constexpr std::int32_t WPF_RESTORETOMAXIMIZED = 2;

[[nodiscard]] std::array<unsigned char, 44> EncodePlacement(const TWindowPlacement& placement);
[[nodiscard]] TWindowPlacement DecodePlacement(const std::array<unsigned char, 44>& bytes);

// The window's normal geometry (the client area, as Qt's geometry has it) and
// its state. A window minimised from the maximised state carries
// WPF_RESTORETOMAXIMIZED.
[[nodiscard]] TWindowPlacement GetWindowPlacement(const QWidget* window);
// Applies the record, with two holds: its size stays between one pixel and
// the desktop's size, as the original platform does too, and a rectangle that
// no present screen shows enough of (48 pixels each way, or the whole window
// when smaller) is moved onto the nearest screen's work area. Show commands
// 2, 6, 7 and 11 minimise, 3 maximises, every other shows the window
// normally. False (and nothing changed) unless the length field holds 44.
bool SetWindowPlacement(QWidget* window, const TWindowPlacement& placement);

// Both return true once done; errors of the registry (ERegistryException)
// reach the caller. A stored placement value shorter than 44 bytes is ignored,
// as SetWindowPlacement would refuse the record it makes.
bool SaveFormState(QWidget* Form, TFormBorderStyle BorderStyle, const std::string& CompanyKey);
bool RestoreFormState(QWidget* Form, TFormBorderStyle BorderStyle, const std::string& CompanyKey);

// Schedules a repaint of every child of Control, entering children that have
// children of their own.
void InvalidateControls(QWidget* Control);
