module.exports = 'outside the tool folder';
