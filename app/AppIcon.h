#pragma once
// The program's own icon, rendered from data/densora.svg (built into the
// program), the same file that is installed in the desktop's icon theme.
#include <QIcon>

QIcon DensoraIcon();
