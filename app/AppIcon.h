#pragma once
// The program's own icon, drawn rather than shipped as a file, so that the
// window, the task bar and the about box have it without an image plugin.
#include <QIcon>

QIcon DensoraIcon();
