#pragma once
// Building blocks for tests of the result list and its actions.
#include "listview/ListViewEx.h"
#include "listview/TextListItem.h"

#include <memory>

namespace densora::test {

inline TListItem* AddRow(TListViewEx& list, const QString& caption, const QStringList& subItems = {})
{
    auto item = std::make_unique<TTextListItem>();
    item->CaptionText = caption;
    item->SubItemTexts = subItems;
    return list.AddItem(std::move(item));
}

// The columns of the program's result list.
inline void AddResultColumns(TListViewEx& list)
{
    list.AddColumn(QStringLiteral("Name"), 170);
    list.AddColumn(QStringLiteral("Size"), 70, Qt::AlignRight);
    list.AddColumn(QStringLiteral("Compresed"), 70, Qt::AlignRight);
    list.AddColumn(QStringLiteral("Ratio"), 40, Qt::AlignRight);
}

} // namespace densora::test
