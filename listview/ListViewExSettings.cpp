#include "listview/ListViewEx.h"

// Saving and loading the sort state and the column widths.

void TListViewEx::LoadSettings() {}

void TListViewEx::SaveSettings() {}
