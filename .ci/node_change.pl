#!/usr/bin/perl
# Makes the node files of the full-disk check, and computes what a change makes of one, from the
# record layout rather than from the tool.
#
# Usage: node_change.pl make KIND PATH        KIND: dense, sparse, partial-in-block,
#                                             partial-new-block, partial-168
#        node_change.pl expect BEFORE ACTION  ACTION: toggle=N, on, off; the result on stdout
use strict;
use warnings;

my $record = 317;

# The bytes every fixture starts from, so that a byte out of place shows: byte i of the file is
# (37 i + 11) mod 256, which repeats every 256 bytes.
my $period = pack('C*', map { ($_ * 37 + 11) % 256 } 0 .. 255);

sub pattern {
  my ($offset, $length) = @_;
  return substr($period x (int($length / 256) + 2), $offset % 256, $length);
}

sub write_at {
  my ($handle, $offset, $bytes) = @_;
  sysseek($handle, $offset, 0) or die "seek: $!\n";
  my $written = syswrite($handle, $bytes);
  die "write: $!\n" unless defined $written && $written == length $bytes;
}

# Bytes from `offset` with the flag of every record that starts among them set to 0x01.
sub available_records {
  my ($offset, $length) = @_;
  my $bytes = pattern($offset, $length);
  for (my $start = $offset + ($record - $offset % $record) % $record; $start < $offset + $length;
       $start += $record) {
    substr($bytes, $start - $offset, 1) = "\x01";
  }
  return $bytes;
}

# Whole records of available nodes, the last cut to `length` bytes.
sub make_whole {
  my ($path, $length) = @_;
  open(my $handle, '>:raw', $path) or die "$path: $!\n";
  write_at($handle, 0, available_records(0, $length));
  close($handle) or die "$path: $!\n";
}

my %fixtures = (
  # Every record of the largest node file, all of them available, written whole.
  'dense' => sub { make_whole($_[0], 32767 * $record) },
  # 2000 records of which only nodes 1 to 52 and 1035 to 1086 were written: the rest is holes,
  # from the first block boundary after each run of written records.
  'sparse' => sub {
    my ($path) = @_;
    open(my $handle, '>:raw', $path) or die "$path: $!\n";
    truncate($handle, 2000 * $record) or die "$path: $!\n";
    for my $first (1, 1035) {
      write_at($handle, ($first - 1) * $record, available_records(($first - 1) * $record, 52 * $record));
    }
    close($handle) or die "$path: $!\n";
  },
  # Two records and 159 bytes of a third, whose write stays within the file's first block.
  'partial-in-block' => sub { make_whole($_[0], 2 * $record + 159) },
  # Twelve records and 159 bytes of a thirteenth, whose write reaches into a second 4 KiB block.
  'partial-new-block' => sub { make_whole($_[0], 12 * $record + 159) },
  # 167 records and 159 bytes of node 168, ending in the thirteenth 4 KiB cluster.
  'partial-168' => sub { make_whole($_[0], 167 * $record + 159) },
);

sub set_availability {
  my ($record_bytes, $flag) = @_;
  substr($record_bytes, 0, 1) = $flag;
  substr($record_bytes, 225, 1) = $flag;
  substr($record_bytes, $_, 1) = "\0" for 116, 153, 190, 226;
  substr($record_bytes, 221, 4) = "\0" x 4;
  substr($record_bytes, 263, 4) = "\0" x 4;
  substr($record_bytes, 267, 4) = "\xFF" x 4;
  return $record_bytes;
}

sub expect {
  my ($before_path, $action) = @_;
  open(my $in, '<:raw', $before_path) or die "$before_path: $!\n";
  local $/;
  my $file = <$in> // '';
  my $count = int((length($file) + 158) / $record);
  my @nodes = $action =~ /^toggle=(\d+)$/ ? ($1) : (1 .. $count);
  for my $node (@nodes) {
    my $offset = ($node - 1) * $record;
    my $current = substr($file, $offset, $record);
    $current .= "\0" x ($record - length $current);
    my $flag = substr($current, 0, 1);
    my $new;
    if ($action =~ /^toggle/) {
      $new = $flag eq "\0" ? "\x01" : "\0";
    } elsif ($action eq 'on') {
      next if $flag eq "\x01";
      $new = "\x01";
    } elsif ($action eq 'off') {
      next unless $flag eq "\x01";
      $new = "\0";
    } else {
      die "unknown action $action\n";
    }
    $file .= "\0" x ($offset + $record - length $file) if length $file < $offset + $record;
    substr($file, $offset, $record) = set_availability($current, $new);
  }
  print $file;
}

my $command = shift @ARGV // '';
if ($command eq 'make') {
  my ($kind, $path) = @ARGV;
  my $make = $fixtures{$kind} or die "unknown fixture $kind\n";
  $make->($path);
} elsif ($command eq 'expect') {
  binmode STDOUT;
  expect(@ARGV);
} else {
  die "usage: node_change.pl make KIND PATH | expect BEFORE ACTION\n";
}
