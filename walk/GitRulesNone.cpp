/*
 * Gives TGitRules fixed answers: both lookups return null, so no object is made here to ask.
 */
#include "GitRules.h"

// A build without libgit2: no work tree is known, nothing is ignored.

TGitRules::~TGitRules() = default;

std::shared_ptr<const TGitRules> TGitRules::Enclosing(const std::string &, std::string &, std::string &)
{
  // PathInTree and RealName stay unwritten, so they mean nothing after this null.
  return nullptr;
}

std::shared_ptr<const TGitRules> TGitRules::At(const std::string &)
{
  return nullptr;
}

bool TGitRules::Ignored(const std::string &, bool) const
{
  return false;
}

TGitRules::TGitRules(void *Repository) : FRepository(Repository) {}

bool TGitRules::AttributesMayApply(const std::string &) const
{
  return false;
}

TGitTextRule TGitRules::TextRule(const std::string &) const
{
  return TGitTextRule::None;
}

// Never throws, since Ignored reads no file here.
void TGitRules::CheckRulesFiles(const std::string &) const {}

void TGitRules::CheckAttributesFiles(const std::string &) const {}
