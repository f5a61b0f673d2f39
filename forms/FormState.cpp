#include "forms/FormState.h"

#include "listview/ListViewEx.h"
#include "voxutils/settings/Registry.h"
#include "voxutils/VoxUtils.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QGuiApplication>
#include <QRadioButton>
#include <QScreen>
#include <QSpinBox>
#include <QTableView>
#include <QTreeView>
#include <QWidget>

#include <algorithm>

namespace {

std::string AppKey(const std::string& companyKey)
{
    return "Software\\" + IncludeTrailingChar(companyKey, '\\') + QCoreApplication::applicationName().toStdString();
}

bool IsPanel(const QWidget* w)
{
    if (dynamic_cast<const TPanel*>(w) != nullptr)
        return true;
    const QMetaObject* m = w->metaObject();
    return m == &QWidget::staticMetaObject || m == &QFrame::staticMetaObject;
}

// The header of a table that stands in for a data grid.
QHeaderView* GridHeader(QWidget* w)
{
    if (auto* table = qobject_cast<QTableView*>(w); table != nullptr && qobject_cast<TListViewEx*>(w) == nullptr)
        return table->horizontalHeader();
    if (auto* tree = qobject_cast<QTreeView*>(w); tree != nullptr && qobject_cast<TListViewEx*>(w) == nullptr)
        return tree->header();
    return nullptr;
}

std::string ColumnValueName(const std::string& grid, int column)
{
    return grid + "Column" + std::to_string(column) + "Width";
}

QString FromUtf8(const std::string& s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The controls that count: named widgets of this window in child order, the
// children of panels in their panel's place.
template <typename F>
void ForEachControl(QWidget* container, const F& f)
{
    // A copy: a handler run while restoring may add or remove children.
    const QObjectList children = container->children();
    for (QObject* o : children) {
        auto* w = qobject_cast<QWidget*>(o);
        if (w == nullptr || w->isWindow())
            continue;
        if (IsPanel(w)) {
            ForEachControl(w, f);
            continue;
        }
        const std::string name = w->objectName().toStdString();
        if (!name.empty())
            f(w, name);
    }
}

void SaveControlValues(TRegIniFile& ini, const std::string& section, QWidget* container)
{
    ForEachControl(container, [&](QWidget* w, const std::string& name) {
        if (auto* edit = qobject_cast<QLineEdit*>(w)) {
            ini.WriteString(section, name, edit->text().toStdString());
        } else if (auto* check = qobject_cast<QCheckBox*>(w)) {
            ini.WriteBool(section, name, check->isChecked());
        } else if (auto* radio = qobject_cast<QRadioButton*>(w)) {
            ini.WriteBool(section, name, radio->isChecked());
        } else if (auto* spin = qobject_cast<QSpinBox*>(w)) {
            ini.WriteInteger(section, name, spin->value());
        } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
            ini.WriteInteger(section, name, combo->currentIndex());
        } else if (QHeaderView* header = GridHeader(w)) {
            for (int i = 0; i < header->count(); ++i)
                ini.WriteInteger(section, ColumnValueName(name, i), header->sectionSize(i));
        }
    });
}

void RestoreControlValues(TRegIniFile& ini, const std::string& section, QWidget* container)
{
    ForEachControl(container, [&](QWidget* w, const std::string& name) {
        if (auto* edit = qobject_cast<QLineEdit*>(w)) {
            edit->setText(FromUtf8(ini.ReadString(section, name, edit->text().toStdString())));
        } else if (auto* check = qobject_cast<QCheckBox*>(w)) {
            check->setChecked(ini.ReadBool(section, name, check->isChecked()));
            Q_EMIT check->clicked(check->isChecked());
        } else if (auto* radio = qobject_cast<QRadioButton*>(w)) {
            radio->setChecked(ini.ReadBool(section, name, radio->isChecked()));
            Q_EMIT radio->clicked(radio->isChecked());
        } else if (auto* spin = qobject_cast<QSpinBox*>(w)) {
            spin->setValue(ini.ReadInteger(section, name, spin->value()));
        } else if (QHeaderView* header = GridHeader(w)) {
            for (int i = 0; i < header->count(); ++i)
                header->resizeSection(i, ini.ReadInteger(section, ColumnValueName(name, i), header->sectionSize(i)));
        } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
            // No selection counts as the first item, so a combo box without a
            // stored value ends up with its first item selected.
            const int present = combo->currentIndex();
            combo->setCurrentIndex(ini.ReadInteger(section, name, present == -1 ? 0 : present));
            Q_EMIT combo->activated(combo->currentIndex());
        }
    });
}

void PutInt(std::array<unsigned char, 44>& b, std::size_t at, std::int32_t v)
{
    const auto u = static_cast<std::uint32_t>(v);
    for (std::size_t i = 0; i < 4; ++i)
        b[at + i] = static_cast<unsigned char>((u >> (8 * i)) & 0xFF);
}

std::int32_t GetInt(const std::array<unsigned char, 44>& b, std::size_t at)
{
    std::uint32_t u = 0;
    for (std::size_t i = 4; i > 0; --i)
        u = (u << 8) | b[at + i - 1];
    return static_cast<std::int32_t>(u);
}

// A window counts as on a screen when at least this much of it, across and
// down (or all of it, when it is smaller), lies in a screen's work area:
// enough to see it and take hold of it.
constexpr int MinimumVisible = 48;

bool ShowsOn(const QRect& r, const QRect& area)
{
    const QRect seen = area.intersected(r);
    return seen.width() >= std::min(r.width(), MinimumVisible) && seen.height() >= std::min(r.height(), MinimumVisible);
}

std::int64_t DistanceSquared(const QRect& r, const QRect& area)
{
    const auto gap = [](std::int64_t lo, std::int64_t hi, std::int64_t from, std::int64_t to) -> std::int64_t {
        if (hi < from)
            return from - hi;
        if (lo > to)
            return lo - to;
        return 0;
    };
    const std::int64_t dx = gap(r.left(), r.right(), area.left(), area.right());
    const std::int64_t dy = gap(r.top(), r.bottom(), area.top(), area.bottom());
    return dx * dx + dy * dy;
}

// A rectangle that no present screen shows (a damaged value, or one stored
// on a screen that is gone) moves onto the nearest screen's work area, whole
// when it fits, else with its top left corner in view. One that some screen
// shows enough of stays where it is.
QRect KeptOnAScreen(const QRect& r)
{
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (screens.isEmpty())
        return r;
    const QScreen* nearest = nullptr;
    std::int64_t best = 0;
    for (const QScreen* screen : screens) {
        const QRect area = screen->availableGeometry();
        if (ShowsOn(r, area))
            return r;
        const std::int64_t d = DistanceSquared(r, area);
        if (nearest == nullptr || d < best) {
            nearest = screen;
            best = d;
        }
    }
    const QRect area = nearest->availableGeometry();
    const int x = std::max(area.left(), std::min(r.left(), area.left() + area.width() - r.width()));
    const int y = std::max(area.top(), std::min(r.top(), area.top() + area.height() - r.height()));
    return QRect(x, y, r.width(), r.height());
}

// The record's normal rectangle as a window can take it. Its size is held
// between one pixel and the whole desktop, as the original platform also
// never makes a sizeable window larger than the desktop: a damaged record
// must not ask for a window millions of pixels wide, nor for one of negative
// size. Its position is kept as stored while a screen shows the window, and
// otherwise brought onto the nearest screen, so that a damaged record cannot
// put the window where nobody can see or reach it.
QRect NormalRectangle(const TWindowPlacement& p)
{
    const auto clampPosition = [](std::int32_t v) {
        return static_cast<int>(std::clamp<std::int64_t>(v, -QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    };
    std::int64_t width = std::int64_t{p.Right} - p.Left;
    std::int64_t height = std::int64_t{p.Bottom} - p.Top;
    std::int64_t maxWidth = QWIDGETSIZE_MAX;
    std::int64_t maxHeight = QWIDGETSIZE_MAX;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect desktop = screen->virtualGeometry();
        maxWidth = std::max(1, desktop.width());
        maxHeight = std::max(1, desktop.height());
    }
    width = std::clamp<std::int64_t>(width, 1, maxWidth);
    height = std::clamp<std::int64_t>(height, 1, maxHeight);
    return KeptOnAScreen(
        QRect(clampPosition(p.Left), clampPosition(p.Top), static_cast<int>(width), static_cast<int>(height)));
}

} // namespace

std::array<unsigned char, 44> EncodePlacement(const TWindowPlacement& p)
{
    std::array<unsigned char, 44> b{};
    const std::int32_t fields[11] = {p.Length, p.Flags, p.ShowCmd, p.MinX,  p.MinY,  p.MaxX,
                                     p.MaxY,   p.Left,  p.Top,     p.Right, p.Bottom};
    for (std::size_t i = 0; i < 11; ++i)
        PutInt(b, i * 4, fields[i]);
    return b;
}

TWindowPlacement DecodePlacement(const std::array<unsigned char, 44>& b)
{
    TWindowPlacement p;
    std::int32_t* fields[11] = {&p.Length, &p.Flags, &p.ShowCmd, &p.MinX,  &p.MinY,  &p.MaxX,
                                &p.MaxY,   &p.Left,  &p.Top,     &p.Right, &p.Bottom};
    for (std::size_t i = 0; i < 11; ++i)
        *fields[i] = GetInt(b, i * 4);
    return p;
}

TWindowPlacement GetWindowPlacement(const QWidget* window)
{
    TWindowPlacement p;
    const Qt::WindowStates state = window->windowState();
    if (state & Qt::WindowMinimized) {
        p.ShowCmd = SW_SHOWMINIMIZED;
        if (state & (Qt::WindowMaximized | Qt::WindowFullScreen))
            p.Flags = WPF_RESTORETOMAXIMIZED;
    } else if (state & (Qt::WindowMaximized | Qt::WindowFullScreen)) {
        p.ShowCmd = SW_SHOWMAXIMIZED;
    }
    QRect r = window->normalGeometry();
    if (!r.isValid())
        r = window->geometry();
    p.Left = r.x();
    p.Top = r.y();
    p.Right = r.x() + r.width();
    p.Bottom = r.y() + r.height();
    return p;
}

bool SetWindowPlacement(QWidget* window, const TWindowPlacement& p)
{
    if (p.Length != 44)
        return false;
    Qt::WindowStates target = Qt::WindowNoState;
    switch (p.ShowCmd) {
    case 2:
    case 6:
    case 7:
    case 11: // SW_SHOWMINIMIZED, SW_MINIMIZE, SW_SHOWMINNOACTIVE, SW_FORCEMINIMIZE
        target = Qt::WindowMinimized;
        if (p.Flags & WPF_RESTORETOMAXIMIZED)
            target |= Qt::WindowMaximized;
        break;
    case SW_SHOWMAXIMIZED:
        target = Qt::WindowMaximized;
        break;
    default:
        break;
    }
    // The normal rectangle is set while the window is in its normal state, so
    // that Qt keeps it as the geometry to return to.
    if (window->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen))
        window->setWindowState(Qt::WindowNoState);
    window->setGeometry(NormalRectangle(p));
    if (target != Qt::WindowNoState)
        window->setWindowState(target);
    return true;
}

bool SaveFormState(QWidget* Form, TFormBorderStyle BorderStyle, const std::string& CompanyKey)
{
    TRegIniFile ini(AppKey(CompanyKey));
    const std::string formName = Form->objectName().toStdString();
    // One write of the file for the whole form.
    ini.BeginUpdate();
    try {
        SaveControlValues(ini, formName, Form);
        if (KeepsPlacement(BorderStyle)) {
            const auto bytes = EncodePlacement(GetWindowPlacement(Form));
            ini.WriteBinaryData(formName + "WindowPlacement", bytes.data(), static_cast<int>(bytes.size()));
        }
    } catch (...) {
        ini.EndUpdate();
        throw;
    }
    ini.EndUpdate();
    return true;
}

bool RestoreFormState(QWidget* Form, TFormBorderStyle BorderStyle, const std::string& CompanyKey)
{
    TRegIniFile ini(AppKey(CompanyKey));
    const std::string formName = Form->objectName().toStdString();
    RestoreControlValues(ini, formName, Form);
    if (KeepsPlacement(BorderStyle)) {
        const std::string name = formName + "WindowPlacement";
        std::array<unsigned char, 44> bytes{};
        // Text, expandable text, numbers and values over 44 bytes raise
        // "Invalid data type"; a missing value reads nothing.
        const int read = ini.ReadBinaryData(name, bytes.data(), static_cast<int>(bytes.size()));
        if (read == static_cast<int>(bytes.size()))
            SetWindowPlacement(Form, DecodePlacement(bytes));
    }
    return true;
}

void InvalidateControls(QWidget* Control)
{
    const QObjectList children = Control->children();
    for (QObject* o : children) {
        auto* w = qobject_cast<QWidget*>(o);
        if (w == nullptr)
            continue;
        w->update();
        const QObjectList grandChildren = w->children();
        for (QObject* g : grandChildren) {
            if (g->isWidgetType()) {
                InvalidateControls(w);
                break;
            }
        }
    }
}
