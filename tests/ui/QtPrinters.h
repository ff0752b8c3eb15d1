#pragma once

#include <QString>
#include <QStringList>

#include <ostream>

// Lets GoogleTest show Qt strings as text in failure messages.
inline void PrintTo(const QString &Text, std::ostream *Out)
{
  *Out << '"' << Text.toStdString() << '"';
}

inline void PrintTo(const QStringList &List, std::ostream *Out)
{
  *Out << '{';
  for (qsizetype Index = 0; Index < List.size(); ++Index)
    *Out << (Index ? ", \"" : "\"") << List.at(Index).toStdString() << '"';
  *Out << '}';
}
