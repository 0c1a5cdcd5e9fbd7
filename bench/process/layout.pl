#!/usr/bin/perl
# Writes the code layout of one program: a linker script that gathers the code a run of it
# executes into one output section at the front of its code, in the order the code first ran.
# The kernel maps a program's code 64 KiB at a time around each page it first touches, so code
# that is used together and kept together costs fewer faults, fewer mapped pages and fewer pages
# to unmap at the end (docs/development.md, "The static binary", says what it gained).
#
# Usage: layout.pl MAP BINARY RUN...
#   MAP     the link map of BINARY (-Wl,-Map)
#   BINARY  the program that ran
#   RUN     for one run of BINARY, the offset in the binary (hex) of each function it called,
#           one a line, in the order they were first called (layout.sh has a debugger stop at
#           every function once)
use strict;
use warnings;
no warnings 'portable';    # 64-bit addresses

my ($map_path, $binary, @runs) = @ARGV;
die "usage: layout.pl MAP BINARY RUN...\n" unless @runs;

# The input sections of the output section .text (and of the layout's own, where an earlier
# layout put them), each with its address, size, name and the file it came from.
my @sections;
{
  open(my $map, '<', $map_path) or die "$map_path: $!\n";
  my ($output, $pending) = ('', undef);
  my $in_memory_map = 0;
  while (my $line = <$map>) {
    chomp $line;
    if (!$in_memory_map) {
      $in_memory_map = 1 if $line =~ /^Linker script and memory map/;
      next;
    }
    if ($line =~ /^(\.\S+)/) {
      $output = $1;
      next;
    }
    next unless $output eq '.text' || $output eq '.text.hot_path';
    if ($line =~ /^ (\.text\S*)\s*$/) {
      $pending = $1;    # a long name: its address, size and file follow on the next line
      next;
    }
    if ($line =~ /^ (\.text\S*)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$/) {
      my $name = defined $1 ? $1 : $pending;
      $pending = undef;
      my ($address, $size, $file) = (hex $2, hex $3, $4);
      push @sections, [$address, $size, $name, $file] if defined $name && $size > 0;
    }
  }
}
die "$map_path: no input sections of .text\n" unless @sections;
@sections = sort { $a->[0] <=> $b->[0] } @sections;

sub section_at {
  my ($offset) = @_;
  my ($low, $high) = (0, $#sections);
  while ($low <= $high) {
    my $middle = int(($low + $high) / 2);
    my ($address, $size) = @{$sections[$middle]};
    if ($offset < $address) {
      $high = $middle - 1;
    } elsif ($offset >= $address + $size) {
      $low = $middle + 1;
    } else {
      return $middle;
    }
  }
  return undef;
}

my ($entry) = `readelf -hW $binary` =~ /Entry point address:\s+0x([0-9a-f]+)/;
die "$binary: no entry point\n" unless defined $entry;

# The entry point runs first, before any stop.
my @offsets = ($entry);
for my $run_path (@runs) {
  open(my $run, '<', $run_path) or die "$run_path: $!\n";
  push @offsets, map { /^([0-9a-f]+)$/ ? ($1) : () } <$run>;
}
my (@order, %taken);
for my $offset (@offsets) {
  my $index = section_at(hex $offset);
  next if !defined $index || $taken{$index}++;
  push @order, $index;
}

my $bytes = 0;
my @lines;
my ($program) = $binary =~ m{([^/]+)$};
for my $index (@order) {
  my (undef, $size, $name, $file) = @{$sections[$index]};
  $bytes += $size;
  # An archive's member by its name, any other object by the end of its path: a pattern
  # without a wildcard would name a file for the link to read.
  if ($file =~ m{(?:.*/)?([^/]+\.a)\(([^)]+)\)$}) {
    push @lines, "    *$1:$2($name)";
  } else {
    my ($object) = $file =~ m{([^/]+)$};
    push @lines, "    *$object($name)";
  }
}

print <<"END";
/* Written by bench/process/layout.sh from runs of $program: ${\ scalar @order} input sections, $bytes bytes.
   The code those runs executed, first in the code, in the order it first ran. */
SECTIONS
{
  .text.hot_path :
  {
@{[join("\n", @lines)]}
  }
}
INSERT BEFORE .text;
END
