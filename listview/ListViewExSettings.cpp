#include "listview/ListViewEx.h"

#include "voxutils/settings/Registry.h"

#include <QCoreApplication>

#include <cstdio>
#include <string>

// Saving and loading the sort state and the column widths, under
// Software\Vox Software\<application title>\<list name>: "SortColumn" and
// "SortOrder" (the direction's ordinal) in the key itself, each column's
// "Width" in a subkey ListColumn<i>. Every value is decimal text.

namespace {

std::string SettingsKey(const TListViewEx& list)
{
    return "Software\\Vox Software\\" + QCoreApplication::applicationName().toStdString() + '\\' +
           list.objectName().toStdString();
}

// A value that is missing, empty or not a decimal integer gives the default;
// a value that is not text raises the registry's error.
std::int32_t ReadNumber(TRegistry& reg, const std::string& name, std::int32_t fallback)
{
    if (!reg.ValueExists(name))
        return fallback;
    std::int32_t v = 0;
    return TryStrToInt(reg.ReadString(name), v) ? v : fallback;
}

} // namespace

void TListViewEx::LoadSettings()
{
    TRegistry reg;
    if (!reg.OpenKey(SettingsKey(*this), true))
        return;
    const std::string key = reg.CurrentPath();
    // The column first, under the old direction, then the direction.
    SetSortColumn(ReadNumber(reg, "SortColumn", SortColumn()));
    const std::int32_t order = ReadNumber(reg, "SortOrder", SortDirection());
    // Only the three directions there are; another number is no direction
    // of ours and keeps the present one.
    if (order >= sdNone && order <= sdDescending)
        SetSortDirection(static_cast<TSortDirection>(order));
    for (int i = 0; i < ColumnCount(); ++i) {
        if (!reg.OpenKey("ListColumn" + std::to_string(i), false))
            continue;
        SetColumnWidth(i, ReadNumber(reg, "Width", Column(i).Width));
        reg.OpenKey('\\' + key, false);
    }
}

void TListViewEx::SaveSettings()
{
    // The list saves as its window goes, where an error has nowhere to go:
    // it is reported on stderr and the list goes on being destroyed.
    try {
        TRegistry reg;
        reg.BeginUpdate();
        try {
            if (!reg.OpenKey(SettingsKey(*this), true))
                throw ERegistryException("Failed to create key " + SettingsKey(*this));
            const std::string key = reg.CurrentPath();
            reg.WriteString("SortColumn", std::to_string(SortColumn()));
            reg.WriteString("SortOrder", std::to_string(static_cast<int>(SortDirection())));
            for (int i = 0; i < ColumnCount(); ++i) {
                const std::string sub = "ListColumn" + std::to_string(i);
                reg.CreateKey(sub);
                reg.OpenKey(sub, false);
                reg.WriteString("Width", std::to_string(Column(i).Width));
                reg.OpenKey('\\' + key, false);
            }
        } catch (...) {
            reg.EndUpdate();
            throw;
        }
        reg.EndUpdate();
    } catch (const ERegistryException& e) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()), e.what());
    }
}
