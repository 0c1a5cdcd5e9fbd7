#!/usr/bin/env bash
# Every relative link of the Markdown documents leads somewhere: the file it names exists beside
# the document, and its #anchor is a heading of that file (or of the document itself), spelled
# as a Markdown renderer makes a heading into an anchor. Links inside code are text, not links;
# links with a scheme (https:, mailto:) are left to the reader.
#
# Usage: links_test.sh DOCUMENT...
set -euo pipefail

perl -e '
use strict;
use warnings;
use File::Basename qw(dirname);

# The anchors of a document: its headings in the renderer'\''s spelling (lower case, the
# punctuation dropped, blanks made hyphens, a repeated heading numbered from -1), and the ids of
# explicit HTML anchors.
my %anchors_of;
sub anchors {
  my ($path) = @_;
  return $anchors_of{$path} if $anchors_of{$path};
  open(my $file, "<", $path) or die "$path: $!\n";
  my (%anchors, %seen, $fence);
  while (my $line = <$file>) {
    if ($line =~ /^\s*(```|~~~)/) { $fence = $fence ? undef : $1; next }
    next if $fence;
    $anchors{$1} = 1 while $line =~ /<a\s+(?:id|name)="([^"]+)"/g;
    next unless $line =~ /^#{1,6}\s+(.*?)\s*#*\s*$/;
    my $slug = lc $1;
    $slug =~ s/[^a-z0-9 _-]//g;
    $slug =~ tr/ /-/;
    my $count = $seen{$slug}++;
    $anchors{$count ? "$slug-$count" : $slug} = 1;
  }
  return $anchors_of{$path} = \%anchors;
}

my $failures = 0;
my $checked = 0;
for my $document (@ARGV) {
  open(my $file, "<", $document) or die "$document: $!\n";
  my $fence;
  while (my $line = <$file>) {
    if ($line =~ /^\s*(```|~~~)/) { $fence = $fence ? undef : 1; next }
    next if $fence;
    $line =~ s/`[^`]*`//g;
    my @targets = $line =~ /\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\)/g;
    push @targets, $1 if $line =~ /^\s*\[[^\]]+\]:\s*<?(\S+?)>?(?:\s|$)/;
    for my $target (@targets) {
      next if $target =~ m{^[a-z][a-z0-9+.-]*:}i;
      $checked++;
      my ($path, $anchor) = $target =~ /^([^#]*)(?:#(.*))?$/;
      my $where = "$document:$.: ($target)";
      my $file = length $path ? dirname($document) . "/$path" : $document;
      if (!-e $file) {
        print "$where: no such file\n";
        $failures++;
        next;
      }
      next unless defined $anchor;
      if ($file !~ /\.md$/ || -d $file) {
        print "$where: an anchor in a file that has no headings\n";
        $failures++;
      } elsif (!anchors($file)->{$anchor}) {
        print "$where: no heading makes the anchor #$anchor\n";
        $failures++;
      }
    }
  }
}
print "$checked relative links checked, $failures broken\n";
exit($failures ? 1 : 0);
' "$@"
