#!/usr/bin/perl
# Judges one run of the fault matrix. Prints nothing and exits 0 when the run is sound; otherwise
# prints one line per problem and exits 1.
#
# Usage: fault_check.pl STATUS STDOUT BEFORE EXPECTED AFTER REPORT_LINE OUTPUT_MAY_BE_LOST STDERR
#                       [killed]
#   STATUS       the exit status of the run (it was not killed: the caller checks that)
#   STDOUT       what the run wrote on standard output
#   BEFORE       the node file before the run
#   EXPECTED     the node file with the complete new record
#   AFTER        the node file after the run
#   REPORT_LINE  the report line a successful toggle prints, without its line end
#   OUTPUT_MAY_BE_LOST  1 when writes to standard output and error were being failed
#   STDERR       what the run wrote on standard error
#   killed       the run was killed on purpose: only the node file is judged
#
# The commit rule: a run that exits non-zero has left the node file byte for byte as it was,
# unless the put-back of a failed change failed itself, and then its report names the put-back.
# Standard error holds one line per error report, with the same error number, and otherwise
# only the warning of a toggle that went on without a lock.
use strict;
use warnings;

my ($status, $stdout_path, $before_path, $expected_path, $after_path, $report_line,
    $output_may_be_lost, $stderr_path, $mode) = @ARGV;
$mode //= '';

sub slurp {
  my ($path) = @_;
  open(my $handle, '<:raw', $path) or die "$path: $!\n";
  local $/;
  my $bytes = <$handle>;
  return defined $bytes ? $bytes : '';
}

# Every run-time error the tool can report, by its message.
my %error_number = (
  'Overflow' => 6, 'Out of memory' => 7, 'Type mismatch' => 13, 'Device fault' => 25,
  'File not found' => 53, 'Device I/O error' => 57, 'Disk full' => 61,
  'Bad record number' => 63, 'Too many files' => 67, 'Device unavailable' => 68,
  'Permission denied' => 70, 'Disk not ready' => 71, 'Disk-media error' => 72,
  'Path/File access error' => 75, 'Path not found' => 76,
);
my $banner = "\r\nZANTH v1.10 / Ferrowind / 10/26/1997\r\n\r\n";

my $output = slurp($stdout_path);
my $before = slurp($before_path);
my $expected = slurp($expected_path);
my $after = slurp($after_path);
my @problems;

my $file_state = $after eq $before ? 'unchanged' : $after eq $expected ? 'new' : 'damaged';
push @problems, sprintf('node file damaged: %d bytes, neither as before (%d) nor the complete '
                        . 'new record (%d)', length $after, length $before, length $expected)
  if $file_state eq 'damaged';

if ($mode eq 'killed') {
  print "$_\n" for @problems;
  exit(@problems ? 1 : 0);
}

# The call site of the put-back of a failed change.
my $put_back_address = '025B';

# The whole output of a successful toggle, and of the invalid-node path.
my $toggled = "$banner$report_line\r\n";
my $invalid = "$banner\r\nInvalid node number.\r\n\r\n";
my $reports = qr/\A(?:\r\n[^\r\n]+ in module ZANTH    at address 15A3:[0-9A-F]{4}\r\n)+\z/;
my @addresses;

# An error report may follow any part of the output that came before the failure: a banner cut
# where memory ran out, or even a complete report line when the failure struck while its line
# end was being written. The end steps may report a failing close after the first report; the
# last report decides.
my $shown;
if ($output eq $toggled) {
  $shown = ['toggled'];
} elsif ($output eq $invalid) {
  $shown = ['invalid'];
} else {
  for my $length (reverse 0 .. length $toggled) {
    next unless substr($output, 0, $length) eq substr($toggled, 0, $length);
    my $rest = substr($output, $length);
    next unless $rest =~ $reports;
    $shown = ['error', $rest =~ /\r\n([^\r\n]+) in module ZANTH    at address/g];
    @addresses = $rest =~ /at address 15A3:([0-9A-F]{4})\r\n/g;
    push @problems, "printed \"$report_line\" and then an error report, but the node file is "
                    . $file_state
      if $length >= length($banner) + length($report_line) && $file_state ne 'new';
    last;
  }
}

if (defined $shown && $shown->[0] eq 'toggled') {
  push @problems, "printed \"$report_line\" but exited $status" if $status != 0;
  push @problems, "printed \"$report_line\" but the node file is $file_state"
    if $file_state ne 'new';
} elsif (defined $shown && $shown->[0] eq 'error') {
  my @messages = @{$shown}[1 .. $#$shown];
  my $last = $messages[-1];
  for my $message (@messages) {
    push @problems, "reported an unknown error \"$message\"" unless exists $error_number{$message};
  }
  if (exists $error_number{$last} && $status != $error_number{$last}) {
    push @problems, "reported \"$last\" (error $error_number{$last}) but exited $status";
  }
} elsif (defined $shown && $shown->[0] eq 'invalid') {
  push @problems, 'reported "Invalid node number." for a node the file holds';
}

if ($status != 0 && $file_state ne 'unchanged'
    && !(@addresses && $addresses[-1] eq $put_back_address)) {
  push @problems, "exited $status but the node file is $file_state, and no report names the "
                  . "put-back";
}

# The diagnostic lines: one per report, in the same order and with the same numbers.
unless ($output_may_be_lost) {
  my @lines = split /\n/, slurp($stderr_path), -1;
  pop @lines if @lines && $lines[-1] eq '';
  my @reported = defined $shown && $shown->[0] eq 'error'
                   ? map { $error_number{$_} // -1 } @{$shown}[1 .. $#$shown] : ();
  my @diagnosed;
  for my $line (@lines) {
    if ($line =~ /\Azanth: [^\n]* \(error (\d+)\)\z/) {
      push @diagnosed, $1;
    } elsif ($line !~ /\Azanth: [^\n]*: cannot lock node \d+: [^\n]* \(going on without a lock\)\z/) {
      push @problems, "unexpected line on standard error: \"$line\"";
    }
  }
  push @problems, sprintf('standard error names errors (%s) but the reports are (%s)',
                          join(' ', @diagnosed), join(' ', @reported))
    if "@diagnosed" ne "@reported";
}

if ($output_may_be_lost) {
  # Standard output was failing: what was printed may be cut, but a refused console write is
  # ignored and touches nothing else, so the toggle itself must have succeeded.
  push @problems, "exited $status although only console writes failed" if $status != 0;
  push @problems, "the node file is $file_state although only console writes failed"
    if $file_state ne 'new';
} elsif (!defined $shown) {
  (my $visible = $output) =~ s/([^\x20-\x7e])/sprintf('\\x%02X', ord $1)/ge;
  push @problems, "unrecognised output (exit $status): \"$visible\"";
}

print "$_\n" for @problems;
exit(@problems ? 1 : 0);
