#pragma once
// TTextListItem: a row that holds its texts, state, image and colour as set.
#include "listview/ListItem.h"

class TTextListItem final : public TListItem {
public:
    QString CaptionText;
    QStringList SubItemTexts;
    int State = -1;
    int Image = -1;
    QColor Colour; // invalid: the list's own text colour

    [[nodiscard]] QString Text(int column) const override
    {
        if (column <= 0)
            return CaptionText;
        const auto sub = static_cast<qsizetype>(column - 1);
        return sub < SubItemTexts.size() ? SubItemTexts.at(sub) : QString();
    }
    [[nodiscard]] int TextCount() const override { return 1 + static_cast<int>(SubItemTexts.size()); }
    [[nodiscard]] int StateIndex() const override { return State; }
    [[nodiscard]] int ImageIndex() const override { return Image; }
    [[nodiscard]] QColor TextColor() const override { return Colour; }
};
